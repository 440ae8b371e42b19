// The keymap header alone in a C++ program of the standard the consumer
// chose: its version macros and the library's version call agree.
#include <halcyra/hx_keymap.h>

#include <cstdio>
#include <cstring>

int main()
{
    char header[32];
    snprintf(header, sizeof header, "%d.%d.%d", HX_KEYMAP_VERSION_MAJOR, HX_KEYMAP_VERSION_MINOR,
             HX_KEYMAP_VERSION_PATCH);
    if (strcmp(hx_keymap_version(), header) != 0) {
        fprintf(stderr, "consumer_keymap: the library is %s, its header %s\n", hx_keymap_version(), header);
        return 1;
    }
    printf("consumer_keymap: version %s (C++ %ld)\n", hx_keymap_version(), static_cast<long>(__cplusplus));
    return 0;
}
