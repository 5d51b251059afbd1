// LZHUF costs: encode and decode speed on bulletin-like text (a mix of
// words, R: lines and numbers; 57 KB, the size of a long bulletin) and on
// random bytes (the worst case: everything is a literal). Each path is proved
// once (decode gives the input back) before the clock starts. Figures are
// uncompressed bytes per second.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "mail/lzhuf.h"

namespace {

std::string corpus(bool random) {
    std::mt19937 g(11);
    std::string s;
    if (random) {
        s.resize(57 * 1024);
        for (char &c : s)
            c = static_cast<char>(g());
        return s;
    }
    static const char *words[] = {"the ", "station ", "packet ", "radio ", "bulletin ", "will ", "be ",
                                  "on ", "frequency ", "144.800 ", "tonight ", "at ", "2000z ", "73 ",
                                  "de ", "N0KRV\r\n", "R:261225/0412z @:N0KRV.#NE.USA.NOAM #:12345 $:4711_N0KRV\r\n"};
    while (s.size() < 57 * 1024) {
        s += words[g() % 17];
        if (g() % 9 == 0)
            s += std::to_string(g() % 100000) + " ";
    }
    s.resize(57 * 1024);
    return s;
}

void BM_LzhufEncode(benchmark::State &st) {
    std::string in = corpus(st.range(0) != 0), code, back;
    lzhuf_encode(reinterpret_cast<const unsigned char *>(in.data()), in.size(), code);
    if (lzhuf_decode(reinterpret_cast<const unsigned char *>(code.data()), code.size(), back, in.size()) != 0 ||
        back != in) {
        st.SkipWithError("round trip failed");
        return;
    }
    for (auto _ : st) {
        code.clear();
        lzhuf_encode(reinterpret_cast<const unsigned char *>(in.data()), in.size(), code);
        benchmark::DoNotOptimize(code.data());
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
    st.counters["ratio"] = static_cast<double>(code.size()) / static_cast<double>(in.size());
}

void BM_LzhufDecode(benchmark::State &st) {
    std::string in = corpus(st.range(0) != 0), code, back;
    lzhuf_encode(reinterpret_cast<const unsigned char *>(in.data()), in.size(), code);
    for (auto _ : st) {
        int rc = lzhuf_decode(reinterpret_cast<const unsigned char *>(code.data()), code.size(), back, in.size());
        if (rc != 0 || back.size() != in.size()) {
            st.SkipWithError("decode failed");
            return;
        }
        benchmark::DoNotOptimize(back.data());
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
}

} // namespace

// Argument: 0 text, 1 random bytes.
BENCHMARK(BM_LzhufEncode)->Arg(0)->Arg(1);
BENCHMARK(BM_LzhufDecode)->Arg(0)->Arg(1);
