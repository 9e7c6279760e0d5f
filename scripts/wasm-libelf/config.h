/* elfutils' libelf for WebAssembly (emscripten's musl): what its configure would find there. */
#define HAVE_ERR_H 1
#define HAVE_DECL_MEMPCPY 1
#define HAVE_DECL_MEMRCHR 1
#define HAVE_DECL_RAWMEMCHR 0
#define HAVE_DECL_POWEROF2 1
#define HAVE_DECL_REALLOCARRAY 1
#define HAVE_DECL_STRERROR_R 1
#define HAVE_FALLTHROUGH 1
#define HAVE_VISIBILITY 1
#define HAVE_GCC_STRUCT 0
#define USE_ZLIB 1
#define PACKAGE_NAME "elfutils"
#define PACKAGE_VERSION "0.188"
#define VERSION "0.188"
#define SIZEOF_LONG 4
#include <eu-config.h>
