// Included first into every freestanding boot source (see cmake/boot.cmake):
// every symbol, declared or defined, is hidden, so that references to other
// files' functions and data are direct PC-relative ones and the image needs
// no GOT and no run-time relocation.
#pragma GCC visibility push(hidden)
