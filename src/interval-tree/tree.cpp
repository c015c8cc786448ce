#include "interval-tree/tree.h"
