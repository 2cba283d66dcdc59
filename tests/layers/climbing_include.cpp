// Placed as a source of the tar module, this include reaches the restore
// module beside it through "..", whatever tar's include folder holds.
#include "../restore/paths.h"
