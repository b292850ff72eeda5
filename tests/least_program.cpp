// Built as the program is: what it needs is what any program built so
// needs, the C library alone (or nothing, when linked statically).  Its
// one frame is guarded by the stack protector, as the program's are: on
// some systems (arm64) the guard's value is kept by the dynamic loader,
// which a guarded program then names among its libraries.
#include <cstdio>

int main(int argc, char **argv)
{
    char name[64];
    std::snprintf(name, sizeof name, "%s", argc > 0 ? argv[0] : "");
    return std::puts(name) < 0;
}
