// Reference parse of links with Node's WHATWG URL: reads a JSON array of
// inputs from the file named by the first argument and prints one JSON
// array of results in the same order.
'use strict';
const fs = require('fs');
const inputs = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const out = inputs.map((input) => {
  let u;
  try {
    u = new URL(input);
  } catch (e) {
    return { ok: false };
  }
  const hashIndex = u.href.indexOf('#');
  const beforeHash = hashIndex < 0 ? u.href : u.href.slice(0, hashIndex);
  const hasFragment = hashIndex >= 0;
  // The query starts at the first "?" after the scheme and authority.
  const afterScheme = beforeHash.slice(u.protocol.length);
  const hasQuery = u.search !== '' || afterScheme.indexOf('?') >= 0;
  return {
    ok: true,
    href: u.href,
    scheme: u.protocol.slice(0, -1),
    host: u.host,
    hostname: u.hostname,
    port: u.port,
    username: u.username,
    password: u.password,
    pathname: u.pathname,
    query: hasQuery ? u.search.slice(1) : null,
    fragment: hasFragment ? u.hash.slice(1) : null,
  };
});
process.stdout.write(JSON.stringify(out));
