// Crypto services: algorithm registration and the transforms that tests use.
#include <cstdlib>
#include <cstring>

#include "host_state.h"

using namespace kovra;

namespace {

// Shared by both kinds of algorithm; a null scomp marks a plain one, which find_alg relies on. The
// entry keeps the caller's pointer, so alg must stay valid until it is unregistered.
int register_entry(crypto_alg *alg, scomp_alg *scomp) {
    Host::State &s = host_state();
    if (!alg->name[0] || !alg->driver[0]) return -KOVRA_EINVAL;
    // strnlen returning the full array size means there is no terminator, and the strcmp calls
    // below need one.
    if (strnlen(alg->name, sizeof alg->name) == sizeof alg->name ||
        strnlen(alg->driver, sizeof alg->driver) == sizeof alg->driver)
        return -KOVRA_EINVAL;
    // Driver names must be unique, but several drivers may share one algorithm name; find_alg
    // chooses among them.
    for (auto &e : s.algs)
        if (e->alg == alg || std::strcmp(e->alg->driver, alg->driver) == 0) return -KOVRA_EEXIST;
    alg->refcnt = 1;
    auto e = std::make_unique<AlgEntry>();
    e->alg = alg;
    e->scomp = scomp;
    // The list owns entries through unique_ptr, so the raw AlgEntry pointers held by transforms
    // survive growth of the vector.
    s.algs.push_back(std::move(e));
    return 0;
}

void unregister_entry(crypto_alg *alg) {
    Host::State &s = host_state();
    for (size_t i = 0; i < s.algs.size(); ++i) {
        if (s.algs[i]->alg != alg) continue;
        if (s.algs[i]->tfms) hostlog(3, "crypto: %s unregistered with %d transforms alive", alg->driver, s.algs[i]->tfms);
        s.algs.erase(s.algs.begin() + i);
        return;
    }
    hostlog(3, "crypto: unregister of an algorithm that is not registered");
}

// An exact driver name wins at once, whatever its priority. Otherwise the highest priority under
// the algorithm name wins, and on a tie the earliest registered stays.
AlgEntry *find_alg(const std::string &name, bool scomp) {
    Host::State &s = host_state();
    AlgEntry *best = nullptr;
    for (auto &e : s.algs) {
        if ((e->scomp != nullptr) != scomp) continue;
        if (name == e->alg->driver) return e.get();
        if (name == e->alg->name && (!best || e->alg->priority > best->alg->priority)) best = e.get();
    }
    return best;
}

}  // namespace

extern "C" {

int hsvc_crypto_register_alg(crypto_alg *alg) {
    // Checked before anything is changed, so an injected failure leaves the algorithm list as it
    // was.
    if (should_fail(FailPoint::register_alg)) return -KOVRA_ENOMEM;
    if ((alg->type_flags & CRYPTO_ALG_TYPE_MASK) != CRYPTO_ALG_TYPE_COMPRESS) return -KOVRA_EINVAL;
    return register_entry(alg, nullptr);
}
void hsvc_crypto_unregister_alg(crypto_alg *alg) { unregister_entry(alg); }

int hsvc_crypto_register_scomp(scomp_alg *alg) {
    if (should_fail(FailPoint::register_scomp)) return -KOVRA_ENOMEM;
    // The type bits are forced here, while plain registration rejects a wrong type; the other flag
    // bits are kept.
    alg->base.type_flags = (alg->base.type_flags & ~CRYPTO_ALG_TYPE_MASK) | CRYPTO_ALG_TYPE_SCOMPRESS;
    return register_entry(&alg->base, alg);
}
void hsvc_crypto_unregister_scomp(scomp_alg *alg) { unregister_entry(&alg->base); }

}  // extern "C"

namespace kovra {

std::vector<CryptoAlgInfo> Host::crypto_algs(const std::string &name) const {
    std::vector<CryptoAlgInfo> v;
    for (auto &e : state_->algs) {
        // An empty name acts as a wildcard and lists all entries.
        if (!name.empty() && name != e->alg->name) continue;
        std::string owner = e->alg->owner ? std::string(e->alg->owner->name, strnlen(e->alg->owner->name, KOVRA_MODULE_NAME_LEN)) : "";
        v.push_back({e->alg->name, e->alg->driver, e->alg->type_flags & CRYPTO_ALG_TYPE_MASK, e->alg->priority, owner});
    }
    return v;
}

Host::CompTfm *Host::crypto_alloc_comp(const std::string &name, int *error) {
    AlgEntry *e = find_alg(name, false);
    // A miss asks for a module and looks again only if that request returned 0; the name "foo"
    // requests "crypto-foo".
    if (!e && request_module("crypto-" + name) == 0) e = find_alg(name, false);
    if (!e) {
        *error = -KOVRA_ENOENT;
        return nullptr;
    }
    // The transform and its context share one zeroed block, with ctxsize bytes directly behind the
    // struct.
    size_t size = sizeof(crypto_tfm) + e->alg->ctxsize;
    crypto_tfm *tfm = (crypto_tfm *)std::calloc(1, size);
    tfm->alg = e->alg;
    if (e->alg->init) {
        int err = e->alg->init(tfm);
        if (err) {
            std::free(tfm);
            *error = err;
            return nullptr;
        }
    }
    // Counted only after init has succeeded, so the error path has no count to undo.
    e->tfms++;
    *error = 0;
    return new CompTfm{e, tfm};
}

int Host::crypto_compress(CompTfm *t, const std::vector<u8> &src, std::vector<u8> *dst, unsigned room) {
    dst->assign(room, 0);
    unsigned dlen = room;
    int r = t->entry->alg->compress(t->tfm, src.data(), (unsigned)src.size(), dst->data(), &dlen);
    // dlen goes in as the room and comes back as the length produced. With room 4096, a result of
    // 0 and dlen 100 leaves 100 bytes; an error, or a dlen above the room, leaves dst empty.
    dst->resize(r == 0 && dlen <= room ? dlen : 0);
    return r;
}

int Host::crypto_decompress(CompTfm *t, const std::vector<u8> &src, std::vector<u8> *dst, unsigned room) {
    dst->assign(room, 0);
    unsigned dlen = room;
    int r = t->entry->alg->decompress(t->tfm, src.data(), (unsigned)src.size(), dst->data(), &dlen);
    dst->resize(r == 0 && dlen <= room ? dlen : 0);
    return r;
}

void Host::crypto_free_comp(CompTfm *t) {
    if (!t) return;
    // The exit hook runs first because it still needs the transform, which is freed below.
    if (t->entry->alg->exit) t->entry->alg->exit(t->tfm);
    t->entry->tfms--;
    std::free(t->tfm);
    delete t;
}

// Unlike crypto_alloc_comp, no init hook runs here; working memory comes separately from
// crypto_scomp_alloc_ctx and is passed to each call.
Host::ScompTfm *Host::crypto_alloc_scomp(const std::string &name, int *error) {
    AlgEntry *e = find_alg(name, true);
    if (!e && request_module("crypto-" + name) == 0) e = find_alg(name, true);
    if (!e) {
        *error = -KOVRA_ENOENT;
        return nullptr;
    }
    crypto_scomp *tfm = (crypto_scomp *)std::calloc(1, sizeof(crypto_scomp) + e->alg->ctxsize);
    tfm->base.alg = e->alg;
    e->tfms++;
    *error = 0;
    return new ScompTfm{e, tfm};
}

void *Host::crypto_scomp_alloc_ctx(ScompTfm *t, int *error) {
    void *ctx = t->entry->scomp->alloc_ctx(t->tfm);
    // The algorithm reports failure as an errno encoded in the pointer, which is split here into a
    // null return and *error.
    if (IS_ERR(ctx)) {
        *error = (int)PTR_ERR(ctx);
        return nullptr;
    }
    *error = 0;
    return ctx;
}

void Host::crypto_scomp_free_ctx(ScompTfm *t, void *ctx) { t->entry->scomp->free_ctx(t->tfm, ctx); }

int Host::crypto_scompress(ScompTfm *t, const std::vector<u8> &src, std::vector<u8> *dst, unsigned room, void *ctx) {
    dst->assign(room, 0);
    unsigned dlen = room;
    int r = t->entry->scomp->compress(t->tfm, src.data(), (unsigned)src.size(), dst->data(), &dlen, ctx);
    // Same rule as in crypto_compress: the output is kept only on success and within the room.
    dst->resize(r == 0 && dlen <= room ? dlen : 0);
    return r;
}

int Host::crypto_sdecompress(ScompTfm *t, const std::vector<u8> &src, std::vector<u8> *dst, unsigned room, void *ctx) {
    dst->assign(room, 0);
    unsigned dlen = room;
    int r = t->entry->scomp->decompress(t->tfm, src.data(), (unsigned)src.size(), dst->data(), &dlen, ctx);
    dst->resize(r == 0 && dlen <= room ? dlen : 0);
    return r;
}

void Host::crypto_free_scomp(ScompTfm *t) {
    if (!t) return;
    t->entry->tfms--;
    std::free(t->tfm);
    delete t;
}

}  // namespace kovra
