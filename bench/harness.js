// The in-page half of the bridge benchmarks; the same code measures the
// real app (through window.__QOVA__) and the bare WebKitGTK window (through
// plain fetch to its one custom scheme).
//   call(): one trivial command, resolving to its answer
//   sink(bytes): one raw-body call of `bytes`
//   read(): one answer holding a text of `bytes` characters, resolving to
//           that text (the app: files_read of a file; the bare window: a
//           JSON string value of the same size)
async function qovaBench(call, sink, opts) {
  const rounds = (opts && opts.rounds) || 5000;
  const chunks = (opts && opts.chunks) || 256;
  for (let i = 0; i < 300; i++) await call();
  // The page's clock is coarse (about 1 ms), so each sample is the mean of
  // a batch of calls; median and p99 are over the batches.
  const batch = 50;
  const samples = Math.max(1, Math.floor(rounds / batch));
  const t = new Float64Array(samples);
  for (let i = 0; i < samples; i++) {
    const a = performance.now();
    for (let j = 0; j < batch; j++) await call();
    t[i] = (performance.now() - a) / batch;
  }
  t.sort();
  const chunk = new Uint8Array(1 << 20);
  for (let i = 0; i < chunk.length; i++) chunk[i] = i & 255;
  for (let i = 0; i < 8; i++) await sink(chunk);
  const a = performance.now();
  for (let i = 0; i < chunks; i++) await sink(chunk);
  const seconds = (performance.now() - a) / 1000;
  const nav = performance.getEntriesByType("navigation")[0];
  return {
    median_ms: t[Math.floor(samples / 2)],
    p99_ms: t[Math.floor(samples * 0.99)],
    mib_per_s: chunks / seconds,
    load_epoch_ms: performance.timeOrigin + (nav ? nav.loadEventStart : 0),
  };
}

async function qovaReadBench(read, bytes, opts) {
  const calls = (opts && opts.calls) || 300;
  const check = (text) => {
    if (typeof text !== "string" || text.length !== bytes) throw new Error("an answer of the wrong size");
  };
  for (let i = 0; i < 20; i++) check(await read());
  const a = performance.now();
  for (let i = 0; i < calls; i++) check(await read());
  const ms = performance.now() - a;
  return {read_mib_per_s: (calls * bytes) / (1 << 20) / (ms / 1000), read_ms: ms / calls, read_answers: calls + 20};
}
