// A balanced (AVL) tree of values keyed by inclusive intervals.
#pragma once
namespace interval_tree {}
