// Machine-context switching behind one small interface.
//
// The normal build switches with Boost.Context's fcontext (a handful of
// instructions). Sanitizer builds use ucontext instead, annotated so that
// AddressSanitizer knows which stack is live after every switch.
#ifndef KROV_KERNEL_CTX_H
#define KROV_KERNEL_CTX_H

#include <cstddef>

#ifdef KROV_UCONTEXT
#include <ucontext.h>
#else
#include <boost/context/detail/fcontext.hpp>
#endif

struct kctx {
#ifdef KROV_UCONTEXT
    ucontext_t uc;
#else
    void *fctx; // boost::context::detail::fcontext_t
#endif
    void *sp;               // stack pointer recorded at the last switch-out (for ps)
    void *stack_lo;         // bounds of the stack this context runs on
    size_t stack_len;       // bytes
    void *fake_stack;       // sanitizer bookkeeping
    void (*entry)(void *);  // first function of a made context
    void *arg;
};

// Prepare ctx to call entry(arg) on [lo, lo+len) when first switched to.
void ctx_make(struct kctx *ctx, void *lo, size_t len, void (*entry)(void *), void *arg);
// Record the bounds of the host stack for the main context.
void ctx_main(struct kctx *ctx);
// Save the running context in `from` and resume `to`.
#ifdef KROV_UCONTEXT
void ctx_switch(struct kctx *from, struct kctx *to);
#else
extern struct kctx *Ctx_starting; // the context a switch is starting (one thread)
inline void ctx_switch(struct kctx *from, struct kctx *to) {
    int here;
    from->sp = &here;
    Ctx_starting = to;
    boost::context::detail::transfer_t t = boost::context::detail::jump_fcontext(to->fctx, from);
    // Whoever switched to us left its context in t; store it in its record.
    static_cast<struct kctx *>(t.data)->fctx = t.fctx;
}
#endif

#endif
