// Cost of the framework JSON on a document shaped like a device status notification:
// an object of `n` records, each with integers, texts, a boolean, a double and an array.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "zrlib/core/json/KerJson.h"

namespace {

// The writer has to be freshly initialised or reset, and the caller finishes the text. KerJsonEnd
// names no container, so each Begin needs its own End, innermost first. Array elements have no
// name and pass nullptr.
void WriteDocument(KerJsonWriter* w, int records) {
  KerJsonBeginArray(w, "devices");
  for (int i = 0; i < records; ++i) {
    KerJsonBeginObject(w, nullptr);
    KerJsonWriteInt(w, "id", i);
    // The quotes inside the text make the writer escape and the readers unescape.
    KerJsonWriteStr(w, "name", "Speaker \"lobby\" / zone 4");
    KerJsonWriteStr(w, "address", "192.168.10.24");
    // False for every third record: with 10 records these are 0, 3, 6 and 9.
    KerJsonWriteBool(w, "online", i % 3 != 0);
    // Runs from -12.5 to -6.5 and repeats after seven records, so the value always has a fraction.
    KerJsonWriteDouble(w, "level", -12.5 + i % 7);
    KerJsonBeginArray(w, "zones");
    // Record 2, for example, gets 2, 19, 36 and 53.
    for (int z = 0; z < 4; ++z) KerJsonWriteInt(w, nullptr, z * 17 + i);
    KerJsonEnd(w);
    KerJsonEnd(w);
  }
  KerJsonEnd(w);
}

std::string Document(int records) {
  KerJsonWriter w;
  KerJsonWriterInit(&w);
  WriteDocument(&w, records);
  int32_t length = 0;
  // The text is copied into the string before the writer is freed, so the result does not depend
  // on the writer.
  std::string text = KerJsonFinish(&w, &length);
  KerJsonWriterFree(&w);
  return text;
}

void BM_Write(benchmark::State& state) {
  const int records = static_cast<int>(state.range(0));
  KerJsonWriter w;
  KerJsonWriterInit(&w);
  int64_t bytes = 0;
  for (auto _ : state) {
    // One writer serves all iterations, and the reset drops the previous document before the next
    // is written.
    KerJsonWriterReset(&w);
    WriteDocument(&w, records);
    int32_t length = 0;
    benchmark::DoNotOptimize(KerJsonFinish(&w, &length));
    bytes += length;
  }
  KerJsonWriterFree(&w);
  state.SetBytesProcessed(bytes);
}

void BM_Tokenize(benchmark::State& state) {
  const std::string text = Document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    KerJsonTok t;
    KerJsonTokInit(&t, text.data(), static_cast<int32_t>(text.size()));
    int tokens = 0;
    // Both the end of the text and an error stop the walk. The current token is examined before
    // the first KerJsonTokNext, so the initialisation already has to provide one.
    while (t.Kind != KER_JSON_TOK_EOT && t.Kind != KER_JSON_TOK_ERROR) {
      // Objects and arrays are entered before moving on, so that the walk covers their contents
      // too.
      if (t.Kind == KER_JSON_TOK_OBJECT || t.Kind == KER_JSON_TOK_ARRAY) KerJsonTokEnter(&t);
      KerJsonTokNext(&t);
      ++tokens;
    }
    benchmark::DoNotOptimize(tokens);
    KerJsonTokFree(&t);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_ParseTree(benchmark::State& state) {
  const std::string text = Document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    KerJsonObject* map = KerJsonParse(text.data(), static_cast<int32_t>(text.size()));
    benchmark::DoNotOptimize(map);
    // Freeing the tree is timed along with building it.
    KerJsonObjectFree(map);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_TreeToText(benchmark::State& state) {
  const std::string text = Document(static_cast<int>(state.range(0)));
  // Parsed once outside the loop, so only the conversion back to text is timed.
  KerJsonObject* map = KerJsonParse(text.data(), static_cast<int32_t>(text.size()));
  for (auto _ : state) {
    int32_t length = 0;
    char* out = KerJsonText(map, &length);
    benchmark::DoNotOptimize(out);
    // Each call returns a new buffer that the caller has to release with free.
    free(out);
  }
  KerJsonObjectFree(map);
  // The rate is based on the size of the input text, not on the length of the text produced.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

// For scale: the same document parsed by a general-purpose JSON library.
void BM_ParseReferenceLibrary(benchmark::State& state) {
  const std::string text = Document(static_cast<int>(state.range(0)));
  // The temporary result is destroyed in each iteration, so this figure includes freeing the tree,
  // as BM_ParseTree does.
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

// The argument is the number of records in the document.
BENCHMARK(BM_Write)->Arg(10)->Arg(1000);
BENCHMARK(BM_Tokenize)->Arg(10)->Arg(1000);
BENCHMARK(BM_ParseTree)->Arg(10)->Arg(1000);
BENCHMARK(BM_TreeToText)->Arg(10)->Arg(1000);
BENCHMARK(BM_ParseReferenceLibrary)->Arg(10)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
