#include "shell/entry.h"

int main(int argc, char** argv) { return quillet::process_entry(argc, argv); }
