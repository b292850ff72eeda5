// Built as the program is: what it needs is what any program built so
// needs, the C library alone (or nothing, when linked statically).
int main()
{
    return 0;
}
