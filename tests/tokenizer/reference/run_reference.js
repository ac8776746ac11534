// Runs the reference tokenizer over a corpus and prints what it produced, so
// the differential test can compare our library with it line by line.
//
//   node run_reference.js TOKENIZER_JSON CORPUS_JSON          -> results JSON
//   node run_reference.js --plain TOKENIZER_JSON CORPUS_JSON  -> results JSON, plain only
//   node run_reference.js --bench TOKENIZER_JSON CORPUS_JSON N -> timing JSON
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

async function bench(tokenizer, corpus, rounds) {
  const bytes = corpus.reduce((n, s) => n + Buffer.byteLength(s, 'utf8'), 0);
  const encoded = [];
  for (const line of corpus) {
    encoded.push((await tokenizer.encode(line, null, { addSpecialTokens: true })).getIds());
  }
  let t0 = process.hrtime.bigint();
  for (let r = 0; r < rounds; ++r) {
    for (const line of corpus) await tokenizer.encode(line, null, { addSpecialTokens: true });
  }
  const encodeNs = Number(process.hrtime.bigint() - t0);
  t0 = process.hrtime.bigint();
  for (let r = 0; r < rounds; ++r) {
    for (const ids of encoded) await tokenizer.decode(ids, true);
  }
  const decodeNs = Number(process.hrtime.bigint() - t0);
  return {
    bytes_per_round: bytes,
    lines_per_round: corpus.length,
    rounds,
    encode_seconds: encodeNs / 1e9,
    decode_seconds: decodeNs / 1e9,
  };
}

async function main() {
  const args = process.argv.slice(2);
  const benchMode = args[0] === '--bench';
  const plainOnly = args[0] === '--plain';
  if (benchMode || plainOnly) args.shift();
  const tokenizer = Tokenizer.fromString(fs.readFileSync(args[0], 'utf8'));
  const corpus = JSON.parse(fs.readFileSync(args[1], 'utf8'));
  const value = benchMode ? await bench(tokenizer, corpus, Number(args[2] || 10))
                          : await results(tokenizer, corpus, plainOnly);
  process.stdout.write(JSON.stringify(value));
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack || e) + '\n');
  process.exit(1);
});
