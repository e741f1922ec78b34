// Host start path of the fingerprint TA program: runs the program's own entry.
int fpta_program_main();

int main() { return fpta_program_main(); }
