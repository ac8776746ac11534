// Runs the reference tokenizer over a corpus and prints what it produced, so
// the differential test can compare our library with it line by line.
//
//   node run_reference.js TOKENIZER_JSON CORPUS_JSON          -> results JSON
//   node run_reference.js --plain TOKENIZER_JSON CORPUS_JSON  -> results JSON, plain only
//   node run_reference.js --bench TOKENIZER_JSON CORPUS_JSON N -> timing JSON: a batch of
//                                                                  N copies of the corpus
//
// CORPUS_JSON is an array of strings. Each result holds the ids and tokens
// with and without the file's special tokens, and the decoded text of the
// ids with and without special tokens skipped; with --plain only the ids and
// tokens without special tokens (half the work on large corpora).
'use strict';
const fs = require('fs');
const path = require('path');

const modulesDir = process.env.VELMIRA_REFERENCE_MODULES;
const { Tokenizer } = require(path.join(modulesDir, 'tokenizers'));

async function results(tokenizer, corpus, plainOnly) {
  const out = [];
  for (const line of corpus) {
    if (plainOnly) {
      const plain = await tokenizer.encode(line, null, { addSpecialTokens: false });
      out.push({ plain_ids: plain.getIds(), plain_tokens: plain.getTokens() });
      continue;
    }
    const withSpecial = await tokenizer.encode(line, null, { addSpecialTokens: true });
    const plain = await tokenizer.encode(line, null, { addSpecialTokens: false });
    const ids = withSpecial.getIds();
    out.push({
      ids,
      tokens: withSpecial.getTokens(),
      plain_ids: plain.getIds(),
      plain_tokens: plain.getTokens(),
      decoded_skip: await tokenizer.decode(ids, true),
      decoded_keep: await tokenizer.decode(ids, false),
    });
  }
  return out;
}

// Times one batch of the corpus repeated `copies` times, through the batch
// calls: a single call into the binding per batch, so the figure is the
// library's work and not the binding's cost per call (about 0.1 ms, as much
// as a few lines' work). The library runs a batch on one thread here (see
// main), as ours runs. Gives the median of `batches` batches.
async function bench(tokenizer, corpus, copies, batches) {
  const batch = [];
  for (let c = 0; c < copies; ++c) batch.push(...corpus);
  const bytes = batch.reduce((n, s) => n + Buffer.byteLength(s, 'utf8'), 0);
  const options = { addSpecialTokens: true };
  const encoded = (await tokenizer.encodeBatch(batch, options)).map((e) => e.getIds());
  await tokenizer.decodeBatch(encoded, true);  // warm-up of both calls
  const median = (a) => a.sort((x, y) => x - y)[a.length >> 1];
  const timed = async (call) => {
    const t0 = process.hrtime.bigint();
    await call();
    return Number(process.hrtime.bigint() - t0) / 1e9;
  };
  const encode = [], decode = [];
  const cpu0 = process.cpuUsage();
  for (let b = 0; b < batches; ++b) {
    encode.push(await timed(() => tokenizer.encodeBatch(batch, options)));
    decode.push(await timed(() => tokenizer.decodeBatch(encoded, true)));
  }
  const cpu = process.cpuUsage(cpu0);
  const wall = encode.concat(decode).reduce((a, b) => a + b, 0);
  return {
    bytes_per_batch: bytes,
    lines_per_batch: batch.length,
    batches,
    encode_seconds: median(encode),
    decode_seconds: median(decode),
    // Processor time of the whole process over the time in the calls: about
    // 1 when the library works on one thread.
    cpu_per_wall: (cpu.user + cpu.system) / 1e6 / wall,
  };
}

async function main() {
  const args = process.argv.slice(2);
  const benchMode = args[0] === '--bench';
  // The library reads this before each batch: with it off a batch runs on
  // the calling worker thread alone.
  if (benchMode) process.env.TOKENIZERS_PARALLELISM = 'false';
  const plainOnly = args[0] === '--plain';
  if (benchMode || plainOnly) args.shift();
  const tokenizer = Tokenizer.fromString(fs.readFileSync(args[0], 'utf8'));
  const corpus = JSON.parse(fs.readFileSync(args[1], 'utf8'));
  const value = benchMode ? await bench(tokenizer, corpus, Number(args[2] || 100), 5)
                          : await results(tokenizer, corpus, plainOnly);
  process.stdout.write(JSON.stringify(value));
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack || e) + '\n');
  process.exit(1);
});
