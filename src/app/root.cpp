/*
 * Holds the process-wide state: the root command is filled in by its own initializer, while `cli`
 * starts out null.
 */
#include "app/root.h"

namespace berthstow {

cmdline::Command RootCmd = [] {
  cmdline::Command root;
  root.use = "berthstow";
  root.shortDescription = "berthstow creates or restores backups of Docker containers";
  root.silenceErrors = true;
  root.silenceUsage = true;
  return root;
}();

engine::Context ctx;
std::unique_ptr<engine::Client> cli;

}  // namespace berthstow
