// Test module swq59_user: imports swq59_compress and swq59_decompress from
// the two provider modules and offers them to the crypto interface as
// "q59t" (a compression-type algorithm "q59t-generic" whose transforms own a
// workspace, and a synchronous one "q59t-scomp"), so that host tests bind
// one module to another's exports.
#include "swq59_format.h"

// These must match the providers' definitions by hand, since extern "C" names carry no types for a
// linker to compare. dlen holds the room in dst on entry and the bytes written on success. Input
// "aaab" becomes the 6-byte header and the pairs (3,'a') and (1,'b'), 10 bytes in all. The
// 61440-byte workspace has room for 30717 such pairs; more give -KOVRA_ENOSPC however large dst
// is.
extern "C" int swq59_compress(const u8 *src, u32 slen, u8 *dst, u32 *dlen, void *workspace);
extern "C" int swq59_decompress(const u8 *src, u32 slen, u8 *dst, u32 *dlen);

static int q59t_compress(crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen) {
    // The context is one pointer wide and holds the workspace's address, hence the pointer to a
    // pointer.
    void **ctx = (void **)crypto_tfm_ctx(tfm);
    return swq59_compress(src, slen, dst, dlen, *ctx);
}
static int q59t_decompress(crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen) {
    return swq59_decompress(src, slen, dst, dlen);
}
// Gives the transform its own workspace, kept in its context until q59t_exit frees it.
static int q59t_init(crypto_tfm *tfm) {
    void **ctx = (void **)crypto_tfm_ctx(tfm);
    *ctx = kmalloc_large(SWQ59_WORKSPACE, GFP_KERNEL);
    return *ctx ? 0 : -KOVRA_ENOMEM;
}
static void q59t_exit(crypto_tfm *tfm) { kfree(*(void **)crypto_tfm_ctx(tfm)); }

static void *q59t_alloc_ctx(crypto_scomp *tfm) {
    void *ws = kmalloc_large(SWQ59_WORKSPACE, GFP_KERNEL);
    // Failure is returned as an error pointer, where q59t_init returns a plain error number.
    return ws ? ws : ERR_PTR(-KOVRA_ENOMEM);
}
static void q59t_free_ctx(crypto_scomp *tfm, void *ctx) { kfree(ctx); }
static int q59t_scompress(crypto_scomp *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen, void *ctx) {
    return swq59_compress(src, slen, dst, dlen, ctx);
}
static int q59t_sdecompress(crypto_scomp *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen, void *ctx) {
    return swq59_decompress(src, slen, dst, dlen);
}

static crypto_alg q59t_alg = {
    .cra_list = {},
    .type_flags = CRYPTO_ALG_TYPE_COMPRESS,
    .blocksize = 0,
    .ctxsize = sizeof(void *),
    .alignmask = 0,
    .priority = 100,
    .refcnt = 0,
    .name = "q59t",
    .driver = "q59t-generic",
    .compress = q59t_compress,
    .decompress = q59t_decompress,
    .init = q59t_init,
    .exit = q59t_exit,
    .owner = THIS_MODULE,
    .host = {},
};

// The base has no context size or callbacks: the workspace comes from alloc_ctx and is passed to
// each call as ctx.
static scomp_alg q59t_scomp = {
    .alloc_ctx = q59t_alloc_ctx,
    .free_ctx = q59t_free_ctx,
    .compress = q59t_scompress,
    .decompress = q59t_sdecompress,
    .base = {
        .cra_list = {}, .type_flags = 0, .blocksize = 0, .ctxsize = 0, .alignmask = 0, .priority = 100,
        .refcnt = 0, .name = "q59t", .driver = "q59t-scomp", .compress = nullptr, .decompress = nullptr,
        .init = nullptr, .exit = nullptr, .owner = THIS_MODULE, .host = {},
    },
};

extern "C" {
static int __init q59t_mod_init(void) {
    int err = crypto_register_alg(&q59t_alg);
    if (err) return err;
    err = crypto_register_scomp(&q59t_scomp);
    // Undoes the first registration, so a failed init leaves neither algorithm registered.
    if (err) crypto_unregister_alg(&q59t_alg);
    return err;
}

static void __exit q59t_mod_exit(void) {
    crypto_unregister_alg(&q59t_alg);
    crypto_unregister_scomp(&q59t_scomp);
}
}

KOVRA_MODULE_INIT(q59t_mod_init)
KOVRA_MODULE_EXIT(q59t_mod_exit)
