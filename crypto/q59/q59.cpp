// q59: the q59 compression format for the crypto interface.
//
// Two registrations under the algorithm name "q59": a compression-type
// algorithm ("q59-generic") whose transforms each own a workspace, and a
// synchronous-compression algorithm ("q59-scomp") whose per-request
// contexts are workspaces. The module compresses nothing itself: every call
// goes to swq59_compress or swq59_decompress (modules q59_compress and
// q59_decompress), and their results are returned unchanged.
#include "kovra_host_records.h"

// Workspace that swq59_compress needs for one call.
#define Q59_MEM_COMPRESS 61440

extern "C" {
int swq59_compress(const u8 *src, u32 slen, u8 *dst, u32 *dlen, void *workspace);
int swq59_decompress(const u8 *src, u32 slen, u8 *dst, u32 *dlen);
}

// Context of a "q59-generic" transform: its workspace.
struct q59_ctx {
    void *q59_comp_mem;
};

extern "C" {

static void *cryptoq59_alloc_ctx(struct crypto_scomp *tfm) {
    void *ctx = kmalloc_large(Q59_MEM_COMPRESS, GFP_KERNEL);
    if (!ctx) return ERR_PTR(-KOVRA_ENOMEM);
    return ctx;
}

static void cryptoq59_free_ctx(struct crypto_scomp *tfm, void *ctx) { kfree(ctx); }

static int cryptoq59_init(struct crypto_tfm *tfm) {
    struct q59_ctx *ctx = (struct q59_ctx *)crypto_tfm_ctx(tfm);
    ctx->q59_comp_mem = cryptoq59_alloc_ctx(nullptr);
    if (IS_ERR(ctx->q59_comp_mem)) return -KOVRA_ENOMEM;
    return 0;
}

static void cryptoq59_exit(struct crypto_tfm *tfm) {
    struct q59_ctx *ctx = (struct q59_ctx *)crypto_tfm_ctx(tfm);
    cryptoq59_free_ctx(nullptr, ctx->q59_comp_mem);
}

static int cryptoq59_compress(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
                              unsigned int *dlen) {
    struct q59_ctx *ctx = (struct q59_ctx *)crypto_tfm_ctx(tfm);
    return swq59_compress(src, slen, dst, dlen, ctx->q59_comp_mem);
}

static int cryptoq59_decompress(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
                                unsigned int *dlen) {
    return swq59_decompress(src, slen, dst, dlen);
}

static int cryptoq59_scompress(struct crypto_scomp *tfm, const u8 *src, unsigned int slen, u8 *dst,
                               unsigned int *dlen, void *ctx) {
    return swq59_compress(src, slen, dst, dlen, ctx);
}

// The context is not read: decompression needs no workspace.
static int cryptoq59_sdecompress(struct crypto_scomp *tfm, const u8 *src, unsigned int slen, u8 *dst,
                                 unsigned int *dlen, void *ctx) {
    return swq59_decompress(src, slen, dst, dlen);
}

}  // extern "C"

// The two algorithm records keep their plain names in the symbol table (asm
// labels: C++ would otherwise mangle names with internal linkage).
static struct crypto_alg alg __asm__("alg") = {
    .cra_list = {},
    .type_flags = CRYPTO_ALG_TYPE_COMPRESS,
    .blocksize = 0,
    .ctxsize = sizeof(struct q59_ctx),
    .alignmask = 0,
    .priority = 100,
    .refcnt = 0,
    .name = "q59",
    .driver = "q59-generic",
    .compress = cryptoq59_compress,
    .decompress = cryptoq59_decompress,
    .init = cryptoq59_init,
    .exit = cryptoq59_exit,
    .owner = THIS_MODULE,
    .host = {},
};

// The host sets the synchronous-compression type at registration.
static struct scomp_alg scomp __asm__("scomp") = {
    .alloc_ctx = cryptoq59_alloc_ctx,
    .free_ctx = cryptoq59_free_ctx,
    .compress = cryptoq59_scompress,
    .decompress = cryptoq59_sdecompress,
    .base = {
        .cra_list = {},
        .type_flags = 0,
        .blocksize = 0,
        .ctxsize = 0,
        .alignmask = 0,
        .priority = 100,
        .refcnt = 0,
        .name = "q59",
        .driver = "q59-scomp",
        .compress = nullptr,
        .decompress = nullptr,
        .init = nullptr,
        .exit = nullptr,
        .owner = THIS_MODULE,
        .host = {},
    },
};

extern "C" {

// Registers the compression-type algorithm, then the synchronous one; a
// failure of the second takes the first back, so a failed load leaves
// nothing registered.
static int __init cryptoq59_mod_init(void) {
    int ret;

    ret = crypto_register_alg(&alg);
    if (ret) return ret;

    ret = crypto_register_scomp(&scomp);
    if (ret) {
        crypto_unregister_alg(&alg);
        return ret;
    }
    return ret;
}

static void __exit cryptoq59_mod_exit(void) {
    crypto_unregister_alg(&alg);
    crypto_unregister_scomp(&scomp);
}

}  // extern "C"

KOVRA_MODULE_INIT(cryptoq59_mod_init)
KOVRA_MODULE_EXIT(cryptoq59_mod_exit)
