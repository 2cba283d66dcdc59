/*
 * Registers the backup and restore subcommands, then runs the command line only once an engine
 * client exists; a failure of either prints one message and exits with 255.
 */
#include <iostream>
#include <string>
#include <vector>

#include "app/root.h"
#include "backup/backup.h"
#include "base/interrupt.h"
#include "base/output.h"
#include "restore/restore.h"

int main(int argc, char** argv) {
  using namespace berthstow;
  interrupt::install();
  backup::init();
  restore::init();

  std::vector<std::string> args(argv + 1, argv + argc);
  Status result;
  if (auto client = engine::Client::create()) {
    cli = std::move(*client);
    result = RootCmd.execute(args, std::cout, std::cerr);
  } else {
    result = unexpected(client.error());
  }
  // Flushed first so that the command's own output precedes the error line.
  std::cout.flush();
  if (!result) output::line(result.error().message);
  output::flush();
  return result ? 0 : 255;
}
