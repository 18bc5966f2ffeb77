/*
 * Signs a folder, and checks or repairs one against a stored signature by running the patch
 * engine's validator over it. Verify loads the signature, then chooses where damage goes: to
 * healing from an archive, to the caller's wounds file, or to a scratch one. In the two
 * wounds-file cases ReadWoundsFile turns the recorded damage back into text, while healing returns
 * earlier with totals only.
 */
#include "verify.h"

#include <mutex>
#include <stop_token>

#include "patchengine/healing/healer.h"
#include "patchengine/signature/signature.h"
#include "patchengine/signature/writer.h"
#include "patchengine/validation/validator.h"
#include "patchengine/wire/wire.h"
#include "patchengine/wounds/wounds.h"
#include "platform/fs.h"
#include "remote/remote.h"
#include "scratch.h"
#include "source/file.h"

namespace orvane::publish {
namespace {

namespace fs = std::filesystem;
namespace pe = patchengine;

Result<pe::signature::SignatureInfo> LoadSignature(const std::string& location,
                                                   const progress::Consumer& consumer) {
  auto source = remote::OpenLocalOrRemoteSource(location, consumer);
  if (!source) return Fail(Wrapf(source.error(), "open signature {}", location));
  auto info = pe::signature::ReadSignature({}, **source);
  if (!info) return Fail(Wrapf(info.error(), "read signature {}", location));
  return info;
}

}  // namespace

// Progress is reported only as 0 and 1, because the engine call is given no callback; after a
// failure the 1 is never sent.
Result<pe::Container> Sign(const fs::path& folder, const fs::path& out, const ProgressFn& progress) {
  if (progress) progress("signing", 0);
  auto container = pe::signature::WriteSignatureFile(folder, out);
  if (!container) return Fail(container.error());
  if (progress) progress("signing", 1);
  return container;
}

Result<std::vector<std::string>> ReadWoundsFile(const fs::path& path) {
  auto source = source::OpenFile(path);
  if (!source) return Fail(source.error());
  pe::wire::ReadContext ctx(**source);
  auto fail = [&](const Error& e) { return Fail(Wrapf(e, "read wounds file {}", path.string())); };
  if (auto r = ctx.ExpectMagic(pe::wire::kWoundsMagic); !r) return fail(r.error());
  pe::WoundsHeader header;
  if (auto r = ctx.ReadMessage(header); !r) return fail(r.error());
  // The order of reads follows the file: magic, header, container, then wounds. PrettyString needs
  // the container to describe each wound.
  pe::Container container;
  if (auto r = ctx.ReadMessage(container); !r) return fail(r.error());
  std::vector<std::string> wounds;
  for (;;) {
    pe::Wound wound;
    auto r = ctx.ReadMessage(wound);
    if (!r) {
      // The end of the stream is what closes the list, so a file without wounds gives an empty
      // vector. Any other error drops the wounds gathered so far.
      if (r.error().Is(ErrorKind::kEndOfStream)) break;
      return fail(r.error());
    }
    wounds.push_back(pe::wounds::PrettyString(wound, container));
  }
  return wounds;
}

Result<VerifyResult> Verify(const VerifyOptions& options) {
  if (!options.heal_from.empty() && !options.wounds_file.empty()) {
    return Fail(Errorf("healing and a wounds file exclude each other"));
  }
  progress::Consumer consumer;
  if (options.on_message) consumer.OnMessage = options.on_message;

  if (options.progress) options.progress("reading signature", 0);
  auto signature = LoadSignature(options.signature, consumer);
  if (!signature) return Fail(signature.error());
  VerifyResult result;
  // Copied rather than moved, since Validate still needs the whole signature.
  result.container = signature->Container;

  const bool healing = !options.heal_from.empty();
  std::mutex mu;  // the healer reports from its own thread
  if (options.progress) {
    std::string phase = healing ? "healing" : "verifying";
    // The phase is captured by value because the string dies with this block, while the callback
    // runs later, during Validate.
    consumer.OnProgress = [&options, phase](double f) { options.progress(phase, f); };
  }
  if (healing) {
    // Each label counts as one file, and the lock also covers on_heal, so its calls never overlap.
    consumer.OnProgressLabel = [&](std::string_view path) {
      std::lock_guard lock(mu);
      ++result.healed_files;
      if (options.on_heal) options.on_heal(path);
    };
  }

  // Without healing the wounds go to a wounds file (the caller's or a scratch one)
  // and are read back from it: the engine's own record of what it found.
  std::optional<ScratchDir> scratch;
  pe::validation::ValidatorContext ctx;
  ctx.Consumer = consumer;
  if (healing) {
    ctx.HealPath = "archive," + options.heal_from;
  } else if (!options.wounds_file.empty()) {
    ctx.WoundsPath = options.wounds_file.string();
    // No wound leaves no file: nothing stale either.
    if (auto r = platform::Remove(options.wounds_file); !r && !r.error().Is(ErrorKind::kNotFound)) {
      return Fail(r.error());
    }
  } else {
    auto dir = ScratchDir::Create("orvane-publish-verify");
    if (!dir) return Fail(dir.error());
    // Held outside this branch because Validate writes into the directory and ReadWoundsFile reads
    // from it afterwards.
    scratch.emplace(std::move(*dir));
    ctx.WoundsPath = (scratch->path() / "wounds").string();
  }

  auto validated = ctx.Validate({}, options.folder, *signature);
  if (!validated) {
    return Fail(Wrapf(validated.error(), "{} {}", healing ? "heal" : "verify",
                      options.folder.string()));
  }
  result.corrupted_bytes = ctx.WoundsConsumer->TotalCorrupted();
  if (healing) {
    result.healed = true;
    // Only a Healer has a healed total; with another consumer type healed_bytes stays 0.
    if (auto* healer = dynamic_cast<pe::healing::Healer*>(ctx.WoundsConsumer.get())) {
      result.healed_bytes = healer->TotalHealed();
    }
    return result;
  }
  // An intact folder leaves no wounds file to open, so the read is skipped and the list stays
  // empty.
  if (ctx.WoundsConsumer->HasWounds()) {
    auto wounds = ReadWoundsFile(ctx.WoundsPath);
    if (!wounds) return Fail(wounds.error());
    result.wounds = std::move(*wounds);
  }
  return result;
}

}  // namespace orvane::publish
