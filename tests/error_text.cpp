// Prints the C library's text for each error number given, one a line:
// the program's messages are in the words of the C library it was built
// with, and this is built the same way.
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
    for (int k = 1; k < argc; ++k)
        std::puts(std::strerror(std::atoi(argv[k])));
    return 0;
}
