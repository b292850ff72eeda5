// Built into the program only when it is built with the sanitizers, so
// that every run of it, by any user, has these settings.

// NOLINTBEGIN(bugprone-reserved-identifier): names the runtimes look for.

// The residency vector is left to the process exit, which frees it: that
// one allocation is no leak.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:probe_residency\n";
}

extern "C" const char *__lsan_default_options()
{
    return "print_suppressions=0";
}

// NOLINTEND(bugprone-reserved-identifier)
