// module/alloc: every C++ allocation of the module goes through mimalloc.
#include <mimalloc-new-delete.h>
