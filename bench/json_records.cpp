// Record layer against RapidJSON on 100,000 asset-like records:
//   writing: the record layer's compact writer vs RapidJSON's Writer fed the same
//            values by hand;
//   reading: text straight into records vs a RapidJSON DOM parse of that text
//            (one 43 MB document, tokenized in chunks on a stack of its own; and 10,000
//            one-record documents, read on the caller's thread).
// Each runs five repetitions; the ratios are printed after the runs (record layer
// time / RapidJSON time) from the median repetition of each. On a busy machine add
//   --benchmark_enable_random_interleaving=true

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "lib/json/codec.h"
#include "lib/json/record.h"

namespace bench {

// Times a JSON record layer and RapidJSON on the same generated records and prints the ratios of
// their medians. assets() builds the records once and feeds both writers; assets_text() is those
// records written by the record layer, and it feeds the whole-document readers and supplies the
// byte count for the throughput figures. main asks for that text before any benchmark starts,
// which keeps the making of records and text out of the timed loops. RatioReporter gathers the
// time of each repetition during the run and prints the ratios at the end.
struct Asset {
  std::string id;
  std::string path;
  std::string file_name;
  std::string title;
  std::string description;
  uint64_t size_bytes = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  int64_t created_at_ms = 0;
  double rating = 0;
  bool favorite = false;
  std::optional<std::string> camera;
  std::vector<std::string> keywords;
  uint32_t status = 0;
  std::string kind;
};
QUILLET_JSON_RECORD(Asset);

// These keys are written out again by hand in BM_Write_RapidJSON. A field added on one side only
// would leave the two writers doing different work.
QUILLET_JSON_RECORD_DEFINE(Asset,
    field<&Self::id>("id"),
    field<&Self::path>("path"),
    field<&Self::file_name>("fileName"),
    field<&Self::title>("title"),
    field<&Self::description>("description"),
    field<&Self::size_bytes>("sizeBytes"),
    field<&Self::width>("width"),
    field<&Self::height>("height"),
    field<&Self::created_at_ms>("createdAtMs"),
    field<&Self::rating>("rating"),
    field<&Self::favorite>("favorite"),
    field<&Self::camera>("camera"),
    field<&Self::keywords>("keywords"),
    field<&Self::status>("status"),
    field<&Self::kind>("kind"));

constexpr size_t kCount = 100000;

const std::vector<Asset>& assets() {
  static const std::vector<Asset> all = [] {
    static const char* words[] = {"sunset", "beach", "mountain", "city", "night", "portrait",
                                  "forest", "river", "snow", "café", "street", "bridge"};
    std::vector<Asset> v;
    v.reserve(kCount);
    uint64_t seed = 42;
    // A linear congruential generator on 64 bits, where unsigned overflow simply wraps. The shift
    // drops the low bits, which are the least random, and leaves values from 0 to 2^31 - 1. The
    // fixed seed gives each run of a build the same records.
    auto rnd = [&] {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      return seed >> 33;
    };
    for (size_t i = 0; i < kCount; ++i) {
      Asset a;
      // Starting at 100000 keeps the ids at one length, from asset-100000 to asset-199999.
      a.id = "asset-" + std::to_string(100000 + i);
      a.file_name = "IMG_" + std::to_string(rnd() % 10000) + ".jpg";
      // Uses file_name, so it has to come after it. The remainder spreads the records over 97
      // folders, trip 0 to trip 96.
      a.path = "/home/user/Pictures/2024/trip " + std::to_string(i % 97) + "/" + a.file_name;
      a.title = std::string(words[rnd() % 12]) + " at the " + words[rnd() % 12];
      // The quotes, tab and newline have to be escaped in JSON, so neither side can copy the
      // string through unchanged.
      a.description = "A \"quoted\" view of the " + std::string(words[rnd() % 12]) +
                      ",\ttaken early in the morning.\nSecond line.";
      a.size_bytes = 1000000 + rnd() % 50000000;
      a.width = 6000;
      a.height = 4000;
      a.created_at_ms = 1700000000000 + static_cast<int64_t>(rnd() % 100000000);
      // Gives 0.00 to 4.99 in steps of 0.01. A draw of 437 becomes 4.37, which has no exact binary
      // form, so number formatting and parsing get real work.
      a.rating = static_cast<double>(rnd() % 500) / 100.0;
      a.favorite = rnd() % 3 == 0;
      // Records with an even index keep an empty camera, so half of them exercise the
      // missing-value path.
      if (i % 2) a.camera = "Canon EOS R5";
      for (int k = 0; k < 5; ++k) a.keywords.emplace_back(words[rnd() % 12]);
      a.status = static_cast<uint32_t>(rnd() % 4);
      a.kind = "photo";
      v.push_back(std::move(a));
    }
    return v;
  }();
  return all;
}

const std::string& assets_text() {
  static const std::string text = quillet::json::to_json(assets());
  return text;
}

void BM_Write_RecordLayer(benchmark::State& state) {
  const auto& v = assets();
  for (auto _ : state) {
    std::string out = quillet::json::to_json(v);
    benchmark::DoNotOptimize(out.data());
  }
  // Total bytes are the iterations times the size of one document, from which the library works
  // out a rate.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * assets_text().size()));
}

void BM_Write_RapidJSON(benchmark::State& state) {
  const auto& v = assets();
  for (auto _ : state) {
    // A new buffer in each iteration makes its growth part of the measured time, as the fresh
    // string is in BM_Write_RecordLayer.
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    w.StartArray();
    for (const Asset& a : v) {
      w.StartObject();
      // The value is passed with its length, so RapidJSON need not search for a terminator; only
      // the short key is measured that way.
      auto str = [&](const char* k, const std::string& s) {
        w.Key(k);
        w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
      };
      str("id", a.id);
      str("path", a.path);
      str("fileName", a.file_name);
      str("title", a.title);
      str("description", a.description);
      w.Key("sizeBytes");
      w.Uint64(a.size_bytes);
      w.Key("width");
      w.Uint(a.width);
      w.Key("height");
      w.Uint(a.height);
      w.Key("createdAtMs");
      w.Int64(a.created_at_ms);
      w.Key("rating");
      w.Double(a.rating);
      w.Key("favorite");
      w.Bool(a.favorite);
      w.Key("camera");
      if (a.camera)
        w.String(a.camera->data(), static_cast<rapidjson::SizeType>(a.camera->size()));
      else
        w.Null();
      w.Key("keywords");
      w.StartArray();
      for (const auto& k : a.keywords) w.String(k.data(), static_cast<rapidjson::SizeType>(k.size()));
      w.EndArray();
      w.Key("status");
      w.Uint(a.status);
      str("kind", a.kind);
      w.EndObject();
    }
    w.EndArray();
    benchmark::DoNotOptimize(sb.GetString());
  }
  // Counts the record layer's text rather than this buffer's size, so both writers' rates rest on
  // the same number of bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * assets_text().size()));
}

void BM_Read_RecordLayer(benchmark::State& state) {
  const std::string& text = assets_text();
  for (auto _ : state) {
    auto r = quillet::json::from_text<std::vector<Asset>>(text);
    // The count is checked as well as the status, so a read that yields too few records cannot
    // pass for a fast one.
    if (!r.ok() || r->size() != kCount) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(r->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Read_RapidJSON_DOM(benchmark::State& state) {
  const std::string& text = assets_text();
  for (auto _ : state) {
    // A new Document in each iteration keeps the allocation and release of its memory within the
    // measurement.
    rapidjson::Document d;
    d.Parse(text.data(), text.size());
    // Size() may only be called on an array, so the parse error has to be tested first.
    if (d.HasParseError() || d.Size() != kCount) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(&d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The common case: many small documents (one record each, as in JSON columns),
// read on the caller's thread.
const std::vector<std::string>& small_texts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> t;
    // Takes the first 10,000 of the 100,000 records, each written as a document of its own.
    for (size_t i = 0; i < 10000; ++i) t.push_back(quillet::json::to_json(assets()[i]));
    return t;
  }();
  return texts;
}

void BM_ReadEach_RecordLayer(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& text : small_texts()) {
      auto r = quillet::json::from_text<Asset>(text);
      if (!r.ok()) state.SkipWithError("read failed");
      benchmark::DoNotOptimize(&r);
    }
  }
}

void BM_ReadEach_RapidJSON_DOM(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& text : small_texts()) {
      rapidjson::Document d;
      d.Parse(text.data(), text.size());
      if (d.HasParseError()) state.SkipWithError("parse failed");
      benchmark::DoNotOptimize(&d);
    }
  }
}

// For reference: the program's own value tree from the same text.
void BM_Read_ValueTree(benchmark::State& state) {
  const std::string& text = assets_text();
  for (auto _ : state) {
    auto v = quillet::json::parse_json_value(text);
    if (!v.ok()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(&v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// RatioReporter looks these functions up by name and divides their times without converting units,
// so a compared pair must keep the same Unit.
BENCHMARK(BM_Write_RecordLayer)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_Write_RapidJSON)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_Read_RecordLayer)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_Read_RapidJSON_DOM)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_Read_ValueTree)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_ReadEach_RecordLayer)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_ReadEach_RapidJSON_DOM)->Unit(benchmark::kMillisecond)->Repetitions(5);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // With repetitions the library also reports aggregates such as mean and standard deviation.
      // Letting those or failed runs through would mix them with the five real samples.
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      // function_name is the bare name without suffixes such as the repetition count, which is why
      // Finalize can look it up by the plain function name.
      times_[r.run_name.function_name].push_back(r.GetAdjustedRealTime());
    }
    // The base class prints the usual table; without this call the samples would be collected but
    // no rows shown.
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    // The base class finishes first, so the ratios come below its output.
    ConsoleReporter::Finalize();
    ratio("write: record layer / RapidJSON Writer", "BM_Write_RecordLayer", "BM_Write_RapidJSON", "");
    ratio("read:  record layer / RapidJSON DOM   ", "BM_Read_RecordLayer", "BM_Read_RapidJSON_DOM",
          " (goal at most 1.3)");
    ratio("read:  value tree   / RapidJSON DOM   ", "BM_Read_ValueTree", "BM_Read_RapidJSON_DOM", "");
    ratio("read 10,000 one-record texts: record layer / RapidJSON DOM", "BM_ReadEach_RecordLayer",
          "BM_ReadEach_RapidJSON_DOM", "");
  }

 private:
  // Takes a copy, so sorting leaves times_ in its order of arrival. The list must not be empty,
  // which ratio() checks beforehand. Samples 9, 7, 8, 12, 7 sort to 7, 7, 8, 9, 12 and give 8; an
  // even count gives the mean of the middle two.
  static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  void ratio(const char* label, const std::string& ours, const std::string& base, const char* goal) {
    auto a = times_.find(ours), b = times_.find(base);
    // A benchmark that was filtered out or failed in all its repetitions has no samples; its ratio
    // line is then left out silently.
    if (a == times_.end() || b == times_.end() || a->second.empty() || b->second.empty()) return;
    const double theirs = median(b->second);
    if (theirs <= 0) return;
    // Below 1 means the first-named side is faster: medians of 240 and 200 print as 1.20.
    std::printf("%s: median of %zu, ratio %.2f%s\n", label, a->second.size(), median(a->second) / theirs, goal);
  }
  std::map<std::string, std::vector<double>> times_;
};

}  // namespace bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Evaluating these arguments builds the records and their text, so that cost falls before the
  // first benchmark.
  std::printf("%zu records, %zu bytes of compact JSON\n", bench::kCount, bench::assets_text().size());
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
