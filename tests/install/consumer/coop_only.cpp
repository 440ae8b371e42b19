// The co-op header alone in a C++ program of the standard the consumer
// chose: its version macros and the library's version call agree.
#include <halcyra/hx_coop.h>

#include <cstdio>
#include <cstring>

int main()
{
    char header[32];
    snprintf(header, sizeof header, "%d.%d.%d", HX_COOP_VERSION_MAJOR, HX_COOP_VERSION_MINOR, HX_COOP_VERSION_PATCH);
    if (strcmp(hx_coop_version(), header) != 0) {
        fprintf(stderr, "consumer_coop: the library is %s, its header %s\n", hx_coop_version(), header);
        return 1;
    }
    printf("consumer_coop: version %s (C++ %ld)\n", hx_coop_version(), static_cast<long>(__cplusplus));
    return 0;
}
