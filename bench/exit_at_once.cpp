// The benchmark's trivial program for run mode: returns at once, so that a start of the
// 5 000-file tree measures what a launcher does with the tree, not the program.
int wmain() { return 0; }
