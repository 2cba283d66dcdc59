// The process-wide state of the entry point: the root command to which the
// subcommands attach themselves, the background context and the engine
// client.
#pragma once

#include <memory>

#include "cmdline/command.h"
#include "engine/client.h"

namespace berthstow {

extern cmdline::Command RootCmd;
extern engine::Context ctx;
// Created by main before the command line is parsed.
extern std::unique_ptr<engine::Client> cli;

}  // namespace berthstow
