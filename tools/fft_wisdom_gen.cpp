// Build step: times every single-precision FFTW problem the FFT facility covers and the
// double-precision lengths of its table (see core/acquire/fft_wisdom.hpp) with FFTW_MEASURE on
// the build machine and writes the resulting wisdom as a C++ source defining
// sn::detail::fft_wisdom_f32 and sn::detail::fft_wisdom_f64. The facility plans
// from that wisdom at run time, so all processes of the build choose the same algorithms.
//
//   fft_wisdom_gen <output.cpp>
//
// Before writing, the wisdom is checked by importing it into a clean planner and planning
// every covered problem from wisdom alone; a gap fails the build rather than leaving the
// facility on slower estimated plans.
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include "acquire/fft_wisdom.hpp"

namespace {

namespace fw = sn::fftw_single;

// Plans every covered problem with the given effort; false at the first one FFTW refuses.
bool plan_all(unsigned effort, std::string& failed) {
  for (int sign : {-1, 1}) {
    for (int k = fw::kMinLog2; k <= fw::kMaxLog2; ++k) {
      fftwf_plan p = fw::make_plan(0, uint64_t(1) << k, sign, effort);
      if (!p) {
        failed = "n=" + std::to_string(1 << k) + " sign=" + std::to_string(sign);
        return false;
      }
      fftwf_destroy_plan(p);
    }
    for (int a = fw::kMinLog2; a <= fw::k2dMaxLog2; ++a)
      for (int b = fw::kMinLog2; a + b <= fw::k2dMaxLog2; ++b) {
        fftwf_plan p = fw::make_plan(uint64_t(1) << a, uint64_t(1) << b, sign, effort);
        if (!p) {
          failed = std::to_string(1 << a) + "x" + std::to_string(1 << b) + " sign=" + std::to_string(sign);
          return false;
        }
        fftwf_destroy_plan(p);
      }
  }
  return true;
}

// Plans every double-precision length of the table with the given effort.
bool plan_all_double(unsigned effort, std::string& failed) {
  for (int sign : {-1, 1})
    for (uint64_t n : sn::fftw_double::kLengths) {
      fftw_plan p = sn::fftw_double::make_plan(n, sign, effort);
      if (!p) {
        failed = "double n=" + std::to_string(n) + " sign=" + std::to_string(sign);
        return false;
      }
      fftw_destroy_plan(p);
    }
  return true;
}

// One string literal piece per wisdom line; the wisdom holds no quotes or backslashes, but
// escape them anyway so the output is valid whatever FFTW writes.
std::string literal(const std::string& text) {
  std::string src, line;
  for (char c : text) {
    if (c == '\n') {
      src += "    \"" + line + "\\n\"\n";
      line.clear();
    } else if (c == '"' || c == '\\') {
      line += '\\';
      line += c;
    } else {
      line += c;
    }
  }
  if (!line.empty()) src += "    \"" + line + "\"\n";
  return src;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output.cpp>\n", argv[0]);
    return 2;
  }
  std::string failed;
  if (!plan_all(FFTW_MEASURE, failed)) {
    std::fprintf(stderr, "fft_wisdom_gen: FFTW could not plan %s\n", failed.c_str());
    return 1;
  }
  char* wisdom = fftwf_export_wisdom_to_string();
  if (!wisdom) {
    std::fprintf(stderr, "fft_wisdom_gen: FFTW exported no wisdom\n");
    return 1;
  }
  const std::string text(wisdom);
  std::free(wisdom);

  fftwf_forget_wisdom();
  if (!fftwf_import_wisdom_from_string(text.c_str()) || !plan_all(FFTW_MEASURE | FFTW_WISDOM_ONLY, failed)) {
    std::fprintf(stderr, "fft_wisdom_gen: the exported wisdom does not cover %s\n",
                 failed.empty() ? "anything (import failed)" : failed.c_str());
    return 1;
  }
  fftwf_cleanup();

  if (!plan_all_double(FFTW_MEASURE, failed)) {
    std::fprintf(stderr, "fft_wisdom_gen: FFTW could not plan %s\n", failed.c_str());
    return 1;
  }
  char* wisdom64 = fftw_export_wisdom_to_string();
  if (!wisdom64) {
    std::fprintf(stderr, "fft_wisdom_gen: FFTW exported no double-precision wisdom\n");
    return 1;
  }
  const std::string text64(wisdom64);
  std::free(wisdom64);
  fftw_forget_wisdom();
  if (!fftw_import_wisdom_from_string(text64.c_str()) || !plan_all_double(FFTW_MEASURE | FFTW_WISDOM_ONLY, failed)) {
    std::fprintf(stderr, "fft_wisdom_gen: the exported double-precision wisdom does not cover %s\n",
                 failed.empty() ? "anything (import failed)" : failed.c_str());
    return 1;
  }
  fftw_cleanup();

  std::string src =
      "// Generated at build time by tools/fft_wisdom_gen.cpp: FFTW single- and double-precision\n"
      "// wisdom for the FFT facility's covered problems, timed on the build machine.\n"
      "namespace sn::detail {\n"
      "extern const char fft_wisdom_f32[];\n"
      "extern const char fft_wisdom_f64[];\n"
      "const char fft_wisdom_f32[] =\n";
  src += literal(text);
  src += "    ;\nconst char fft_wisdom_f64[] =\n";
  src += literal(text64);
  src += "    ;\n}  // namespace sn::detail\n";

  // Written to a temporary name and renamed, so an interrupted build leaves no torn source.
  const std::string out = argv[1], tmp = out + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) {
    std::perror(tmp.c_str());
    return 1;
  }
  const bool ok = std::fwrite(src.data(), 1, src.size(), f) == src.size();
  if (std::fclose(f) != 0 || !ok || std::rename(tmp.c_str(), out.c_str()) != 0) {
    std::perror(out.c_str());
    std::remove(tmp.c_str());
    return 1;
  }
  return 0;
}
