// Compiled with the tar module's include folder: its own headers and base's
// are there.
#include "tar/tar.h"

#include "base/result.h"
