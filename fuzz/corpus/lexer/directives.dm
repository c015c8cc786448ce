#warn text [x]
#error oops
#define X(a) a##1
