// Resolver cache lookup cost with the cache full, at the default size (20)
// and at larger ones: names are asked in the order they were added, so the
// one asked is always the oldest, at the end of the list (the worst case),
// and it is put back at the front afterwards as the resolver does. Compare: the same lookup through a linear scan of a
// std::vector of names with strcasecmp, the floor for any list search.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "dns/domain.h"
#include "kernel/alloc.h"

static struct rr *a_rec(const std::string &name, int32 addr) {
    struct rr *r = rr_new();
    r->source = RR_ANSWER;
    r->name = k_strdup(name.c_str());
    r->type = TYPE_A;
    r->ttl = 3600;
    r->rdata.addr = addr;
    r->rdlength = 4;
    return r;
}

static void fill(int n) {
    dcache_drop();
    Dcache_size = n;
    for (int i = 0; i < n; i++)
        dcache_add(a_rec("host" + std::to_string(i) + ".krov.test.", i));
}

static void BM_DcacheSearch(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    fill(n);
    struct rr *q = rr_new();
    q->source = RR_QUERY;
    q->type = TYPE_A;
    q->ttl = 0;
    int next = 0;
    for (auto _ : state) {
        std::string name = "host" + std::to_string(next) + ".krov.test.";
        next = (next + 1) % n;
        k_free(q->name);
        q->name = k_strdup(name.c_str());
        struct rr *r = dcache_search(q);
        benchmark::DoNotOptimize(r);
        dcache_add(r);
    }
    free_rr(q);
    dcache_drop();
}
BENCHMARK(BM_DcacheSearch)->Arg(20)->Arg(1000)->Arg(10000);

static void BM_VectorScan(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    std::vector<std::string> names;
    for (int i = 0; i < n; i++)
        names.push_back("host" + std::to_string(i) + ".krov.test.");
    int next = 0;
    for (auto _ : state) {
        std::string want = names[static_cast<size_t>(next)];
        next = (next + 1) % n;
        size_t k = 0;
        while (k < names.size() && strcasecmp(names[k].c_str(), want.c_str()) != 0)
            k++;
        benchmark::DoNotOptimize(k);
    }
}
BENCHMARK(BM_VectorScan)->Arg(20)->Arg(1000)->Arg(10000);
