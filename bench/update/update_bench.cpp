// End to end: the updater program applying a complete update of about 100 MB
// of real files (shared libraries of this machine), against `tar -xjf` of
// the same files; and a partial update made of patches of all of them. The
// complete update once more signed, by a copy of the updater with
// updater.keys beside it, and the signature check alone (Ed25519ph over the
// whole archive), to show what signing costs.
#include <benchmark/benchmark.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/bench_dir.h"
#include "tools/patch_diff.h"
#include "tools/patch_writer.h"
#include "tools/upk_writer.h"
#include "updater/signature.h"

namespace {

constexpr off_t kTreeBytes = 100 << 20;
constexpr const char* kSourceDir = "/usr/lib/x86_64-linux-gnu";

std::vector<std::string>* g_found;

int collect(const char* path, const struct stat* st, int type, FTW*) {
  if (type == FTW_F && S_ISREG(st->st_mode) && st->st_size > 0 && st->st_size < (16 << 20)) {
    g_found->push_back(path);
  }
  return 0;
}

bool run(const std::string& command) { return system(command.c_str()) == 0; }

// The trees, archives and tarball, made once for all benchmarks.
struct Workspace {
  BenchDir dir{"update-bench"};
  std::string new_tree, old_tree, complete_patch, partial_patch, tarball, target;
  // A copy of the updater with the key beside it, and the signature file of
  // the complete archive.
  std::string signed_updater;
  SignatureFile signature;
  off_t bytes = 0;

  Workspace() {
    new_tree = dir / "new";
    old_tree = dir / "old";
    complete_patch = dir / "complete";
    partial_patch = dir / "partial";
    tarball = dir / "new.tar.bz2";
    target = dir / "install";
    mkdir(new_tree.c_str(), 0755);
    mkdir(old_tree.c_str(), 0755);
    mkdir(complete_patch.c_str(), 0755);
    mkdir(partial_patch.c_str(), 0755);

    std::vector<std::string> files, rels;
    g_found = &files;
    nftw(kSourceDir, collect, 16, FTW_PHYS);
    std::sort(files.begin(), files.end());
    for (const std::string& path : files) {
      if (bytes >= kTreeBytes) break;
      struct stat st;
      if (stat(path.c_str(), &st) != 0) continue;
      const std::string rel = path.substr(strlen(kSourceDir) + 1);
      const std::string dest = new_tree + "/" + rel;
      if (!run("mkdir -p \"$(dirname '" + dest + "')\" && cp '" + path + "' '" + dest + "'")) {
        continue;
      }
      bytes += st.st_size;
      rels.push_back(rel);
    }
    // The old version differs from the new one here and there, as a rebuilt
    // library does: every file gets a patch.
    run("cp -a '" + new_tree + "/.' '" + old_tree + "'");
    run("find '" + old_tree + "' -type f -exec sh -c 'printf \"older build\" | "
        "dd of=\"$1\" bs=1 seek=64 conv=notrunc status=none' _ {} \\;");

    if (!write_complete(rels) || !write_partial(rels) || !sign_complete()) exit(1);
    if (!run("tar -cjf '" + tarball + "' -C '" + new_tree + "' .")) exit(1);
    unsetenv("DISPLAY");
  }

  // Every file added whole, after the removals of an empty precomplete list.
  bool write_complete(const std::vector<std::string>& rels) {
    std::string manifest = "type \"complete\"\n";
    for (const std::string& rel : rels) manifest += "add \"" + rel + "\"\n";
    UpkWriter w;
    bool ok = w.Open((complete_patch + "/update.upk").c_str()) &&
              w.AddItem("updatev3.manifest", manifest.data(), manifest.size(), 0644);
    for (size_t i = 0; ok && i < rels.size(); i++) {
      ok = w.AddFile(rels[i].c_str(), (new_tree + "/" + rels[i]).c_str(), 0644);
    }
    ok = ok && w.Finish();
    if (!ok) fprintf(stderr, "complete archive: %s\n", w.error().c_str());
    return ok;
  }

  // A key pair; the complete archive's signature beside it; the updater
  // copied next to updater.keys, which lists the key.
  bool sign_complete() {
    if (!signature_init()) return false;
    SecretKey secret;
    PublicKey pub;
    generate_key_pair(&secret, &pub);
    const std::string archive = complete_patch + "/update.upk";
    FILE* fp = fopen(archive.c_str(), "rb");
    int err = 0;
    const bool ok = fp != nullptr && sign_stream(fp, secret, signature.signature, &err);
    if (fp != nullptr) fclose(fp);
    if (!ok) {
      fprintf(stderr, "signing the complete archive failed, err %d\n", err);
      return false;
    }
    signature.key = pub;
    char sig_text[kSignatureTextSize], key_text[kPublicKeyTextSize];
    format_signature(signature.signature, sig_text);
    format_public_key(pub, key_text);
    const std::string bin = dir / "signed-bin";
    signed_updater = bin + "/updater";
    return write_text(archive + ".sig", std::string(sig_text) + " " + key_text + "\n") &&
           run("mkdir '" + bin + "' && cp '" + ORR_UPDATER_PATH + "' '" + signed_updater + "'") &&
           write_text(signed_updater + ".keys", std::string("# bench key\n") + key_text + "\n");
  }

  static bool write_text(const std::string& path, const std::string& text) {
    FILE* fp = fopen(path.c_str(), "wb");
    if (!fp) return false;
    const bool ok = fwrite(text.data(), 1, text.size(), fp) == text.size();
    return fclose(fp) == 0 && ok;
  }

  // Every file patched from its old version.
  bool write_partial(const std::vector<std::string>& rels) {
    std::string manifest = "type \"partial\"\n";
    UpkWriter w;
    bool ok = w.Open((partial_patch + "/update.upk").c_str());
    for (size_t i = 0; ok && i < rels.size(); i++) {
      const std::string old_bytes = read_file(old_tree + "/" + rels[i]);
      const std::string new_bytes = read_file(new_tree + "/" + rels[i]);
      const auto* o = reinterpret_cast<const uint8_t*>(old_bytes.data());
      const auto* n = reinterpret_cast<const uint8_t*>(new_bytes.data());
      PatchContents contents;
      std::vector<uint8_t> patch;
      std::string error;
      ok = patch_diff(o, old_bytes.size(), n, new_bytes.size(), &contents, &error) &&
           patch_build(o, old_bytes.size(), contents, &patch, &error);
      if (!ok) {
        fprintf(stderr, "patch of %s: %s\n", rels[i].c_str(), error.c_str());
        break;
      }
      const std::string item = std::to_string(i) + ".patch";
      manifest += "patch \"" + item + "\" \"" + rels[i] + "\"\n";
      ok = w.AddItem(item.c_str(), patch.data(), patch.size(), 0644);
    }
    ok = ok && w.AddItem("updatev3.manifest", manifest.data(), manifest.size(), 0644) && w.Finish();
    if (!ok) fprintf(stderr, "partial archive: %s\n", w.error().c_str());
    return ok;
  }

  static std::string read_file(const std::string& path) {
    std::string out;
    FILE* fp = fopen(path.c_str(), "rb");
    if (!fp) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0) out.append(buf, n);
    fclose(fp);
    return out;
  }
};

Workspace& workspace() {
  static Workspace w;
  return w;
}

// Times `command` alone, after `reset` has prepared the target each time.
void time_command(benchmark::State& state, const std::string& reset, const std::string& command,
                  const char* failure) {
  for (auto _ : state) {
    state.PauseTiming();
    run(reset);
    state.ResumeTiming();
    if (!run(command)) {
      state.SkipWithError(failure);
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * workspace().bytes);
}

std::string updater_command(const Workspace& w, const std::string& patch_dir,
                            const std::string& updater = ORR_UPDATER_PATH) {
  return updater + " '" + patch_dir + "' '" + w.target + "' '" + w.target + "' >/dev/null 2>&1";
}

std::string empty_target(const Workspace& w) {
  return "rm -rf '" + w.target + "' && mkdir '" + w.target + "'";
}

void BM_CompleteUpdate(benchmark::State& state) {
  Workspace& w = workspace();
  time_command(state, empty_target(w), updater_command(w, w.complete_patch), "the update failed");
}

// The same update, signed, applied by the updater that has keys: the archive
// is read once more, as a whole, before anything is extracted.
void BM_SignedCompleteUpdate(benchmark::State& state) {
  Workspace& w = workspace();
  const std::string check = "grep -q '^CheckArchiveSignature: archive signature verified' '" +
                            w.complete_patch + "/update.log'";
  time_command(state, empty_target(w),
               updater_command(w, w.complete_patch, w.signed_updater) + " && " + check,
               "the signed update failed");
}

// The signature check alone, in process, over the complete archive.
void BM_VerifyArchive(benchmark::State& state) {
  Workspace& w = workspace();
  const std::string archive = w.complete_patch + "/update.upk";
  struct stat st;
  stat(archive.c_str(), &st);
  for (auto _ : state) {
    FILE* fp = fopen(archive.c_str(), "rb");
    bool valid = false;
    int err = 0;
    if (fp == nullptr || !verify_stream(fp, w.signature, &valid, &err) || !valid) {
      if (fp != nullptr) fclose(fp);
      state.SkipWithError("the signature does not verify");
      break;
    }
    fclose(fp);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * st.st_size);
}

void BM_TarExtract(benchmark::State& state) {
  Workspace& w = workspace();
  time_command(state, empty_target(w), "tar -xjf '" + w.tarball + "' -C '" + w.target + "'",
               "tar -xjf failed");
}

void BM_PartialUpdate(benchmark::State& state) {
  Workspace& w = workspace();
  const std::string old_copy = "rm -rf '" + w.target + "' && cp -a '" + w.old_tree + "' '" +
                               w.target + "'";
  time_command(state, old_copy, updater_command(w, w.partial_patch), "the update failed");
}

BENCHMARK(BM_CompleteUpdate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SignedCompleteUpdate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_VerifyArchive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TarExtract)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PartialUpdate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
