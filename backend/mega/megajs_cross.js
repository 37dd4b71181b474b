// One side of the cross-check between this program's Mega client and megajs, an independent
// client, through the wire-level stand-in at $MEGA_API (its CA in NODE_EXTRA_CA_CERTS, megajs found
// through NODE_PATH). Signs in as $MEGA_USER / $MEGA_PASS, then:
//   MODE=upload: uploads $NAME with $SIZE bytes of the shared pattern (seed $SEED) to the root;
//   MODE=verify: downloads the root's file $NAME and compares it with the pattern.
// Prints "megajs: ok" on success; "megajs: FAILED <why>" and exit status 1 otherwise. With
// MEGA_TRACE set, each request and the start of its answer go to standard error (session ID hidden).
'use strict'
const { Storage } = require('megajs')

function pattern (size, seed) {
  const b = Buffer.alloc(size)
  for (let i = 0; i < size; i++) b[i] = (i * 131 + seed) % 251
  return b
}

async function main () {
  const env = process.env
  const size = Number(env.SIZE || 0)
  const seed = Number(env.SEED || 0)
  const opts = { email: env.MEGA_USER, password: env.MEGA_PASS, gateway: env.MEGA_API, keepalive: false }
  if (env.MEGA_TRACE) {
    // Command names and answers on standard error, for finding which side strays from the wire.
    opts.fetch = async (url, init) => {
      const resp = await fetch(url, init)
      const text = await resp.clone().text()
      const body = init && typeof init.body === 'string' ? init.body.slice(0, 300) : ''
      console.error('trace', String(url).replace(/sid=[^&]*/, 'sid=X'), body, '->', text.slice(0, 300))
      return resp
    }
  }
  const storage = await new Storage(opts).ready
  try {
    if (env.MODE === 'upload') {
      const data = pattern(size, seed)
      await storage.upload({ name: env.NAME, size: data.length }, data).complete
    } else if (env.MODE === 'verify') {
      const file = (storage.root.children || []).find(f => f.name === env.NAME && !f.directory)
      if (!file) throw new Error('no file ' + JSON.stringify(env.NAME) + ' in the root')
      const got = await file.downloadBuffer({})
      if (!got.equals(pattern(size, seed))) throw new Error('the content differs (' + got.length + ' bytes)')
    } else {
      throw new Error('unknown MODE ' + env.MODE)
    }
  } finally {
    await storage.close()
  }
  console.log('megajs: ok')
}

main().catch(err => {
  console.log('megajs: FAILED ' + (err && err.stack ? err.stack : err))
  process.exit(1)
})
