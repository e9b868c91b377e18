// Our SHA-256 (the model library's own) beside OpenSSL's in one run, over
// sizes from one job file up to a large log, so the cost of computing it
// ourselves stays visible.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>

#include "core/crypto/SHA256.hpp"

namespace {

std::string input(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 131 + 7) & 0xff);
    }
    return bytes;
}

void BM_SHA256_Ours(benchmark::State& state) {
    const std::string bytes = input(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto digest = marnow::SHA256::digest(bytes);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_SHA256_OpenSSL(benchmark::State& state) {
    const std::string bytes = input(static_cast<std::size_t>(state.range(0)));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    for (auto _ : state) {
        EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_SHA256_Ours)->Arg(64)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024);
BENCHMARK(BM_SHA256_OpenSSL)->Arg(64)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024);

}  // namespace
