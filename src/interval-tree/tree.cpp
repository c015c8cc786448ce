// The tree is a class template; its code lives in tree.h and node.h.
#include "interval-tree/tree.h"
