/* A loader audit module (LD_AUDIT) that hides the driver library wherever it
 * lies, the system's library folders included, so that a test sees the
 * program start as on a machine without it, whatever is installed. */
#define _GNU_SOURCE
#include <link.h>
#include <stddef.h>
#include <string.h>

unsigned int la_version(unsigned int version)
{
    (void)version;
    return LAV_CURRENT;
}

/* Called with the name as asked for (LA_SER_ORIG), then with each path the
 * loader would try, from RUNPATH, LD_LIBRARY_PATH, its cache and the default
 * folders: every one of the driver library is refused, so the loader reports
 * the name it could not find. */
char *la_objsearch(const char *name, uintptr_t *cookie, unsigned int flag)
{
    (void)cookie;
    if (flag == LA_SER_ORIG)
        return (char *)name;
    const char *base = strrchr(name, '/');
    base = base ? base + 1 : name;
    return strncmp(base, "libcardlnk.so", strlen("libcardlnk.so")) == 0 ? NULL : (char *)name;
}
