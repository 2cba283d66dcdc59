// Compiled with the tar module's include folder, which must not reach the
// description module: tar sits below it.
#include "description/description.h"
