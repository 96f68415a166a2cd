/*
 * Caps allocation arenas through mallopt, which answers 1 on success and 0 on failure; any answer
 * other than 1 becomes -2.
 */
#include "common/malloc_arenas.h"

#include <malloc.h>

#include <cstdio>

int LimitMallocArenas(int arenas)
{
    if (arenas < 1)
    {
        std::fprintf(stderr, "%s:%d %s: arena count %d below 1\n", __FILE__, __LINE__, __func__, arenas);
        return -1;
    }
    if (mallopt(M_ARENA_MAX, arenas) != 1)
    {
        std::fprintf(stderr, "%s:%d %s: the C library refused %d arenas\n", __FILE__, __LINE__, __func__, arenas);
        return -2;
    }
    return 0;
}
