// Drives megajs, an independent client of the service, through every operation the mega backend
// uses, against the stand-in at $MEGA_API (its CA in NODE_EXTRA_CA_CERTS, megajs found through
// NODE_PATH). Run by service_test.cpp, which makes the accounts:
//   v2@example.com / "second version ✓" (second version; the first request must pay a
//   proof-of-work challenge) and v1@example.com / "first version" (first version).
// The script writes the handle of a folder to $MEGA_STATE when it waits for a node made there by
// another client (the test), and prints "megajs: all operations passed" at the end. A failure
// prints "megajs: FAILED <operation>: <why>" and exits 1.
'use strict'

// Debian 12's Node 18 has no global Web Crypto; megajs uses globalThis.crypto.
if (!globalThis.crypto) globalThis.crypto = require('crypto').webcrypto

const fs = require('fs')
const { Storage } = require('megajs')

const gateway = process.env.MEGA_API
const stateFile = process.env.MEGA_STATE
let step = 'start'

function fail (why) {
  const cause = why && why.cause ? ` (cause: ${why.cause.stack || why.cause})` : ''
  console.log(`megajs: FAILED ${step}: ${why && why.stack ? why.stack : why}${cause}`)
  process.exit(1)
}
process.on('unhandledRejection', fail)
process.on('uncaughtException', fail)

function check (cond, why) {
  if (!cond) throw new Error(why)
}

async function withTimeout (what, ms, promise) {
  let timer
  const t = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error(`no ${what} within ${ms} ms`)), ms)
  })
  try {
    return await Promise.race([promise, t])
  } finally {
    clearTimeout(timer)
  }
}

function until (storage, event, pred, ms) {
  return withTimeout(`"${event}" event`, ms, new Promise((resolve) => {
    const on = (file) => {
      if (pred(file)) {
        storage.removeListener(event, on)
        resolve(file)
      }
    }
    storage.on(event, on)
  }))
}

function firstDiff (a, b) {
  for (let i = 0; i < Math.min(a.length, b.length); i++) if (a[i] !== b[i]) return i
  return Math.min(a.length, b.length)
}

function content (n) {
  const b = Buffer.alloc(n)
  for (let i = 0; i < n; i++) b[i] = i % 251
  return b
}

async function main () {
  step = 'sign-in (second version, with a proof-of-work challenge)'
  const s2 = await new Storage({ email: 'V2@example.com', password: 'second version ✓', gateway }).ready
  check(s2.root && s2.trash && s2.inbox, 'the top nodes are missing')
  check(s2.root.children.length === 0, 'a new account is not empty')

  step = 'sign-in (first version)'
  const s1 = await new Storage({ email: 'v1@example.com', password: 'first version', gateway }).ready
  check(s1.root && s1.root.nodeId !== s2.root.nodeId, 'the accounts share a root')

  step = 'sign-in (wrong password)'
  let refused = null
  try {
    await new Storage({ email: 'v1@example.com', password: 'not it', gateway }).ready
  } catch (e) {
    refused = e
  }
  check(refused && /ENOENT/.test(refused.message), `a wrong password was not refused with -9: ${refused}`)

  step = 'mkdir'
  const dir = await s2.mkdir('dir ✓')
  const sub = await dir.mkdir('sub')
  check(dir.directory && sub.parent === dir, 'the folders are not in place')

  step = 'upload'
  const data = content(300000) // three chunks, the last a partial one
  // megajs encrypts the buffer it is given in place: it gets a copy.
  const up = await s2.upload({ name: 'up.bin', size: data.length }, Buffer.from(data)).complete
  check(up.size === data.length, `uploaded size ${up.size}`)
  await s2.upload({ name: 'boundary.bin', size: 131072 }, content(131072)).complete
  const small = await dir.upload({ name: 'deleted.txt', size: 5 }, Buffer.from('hello')).complete
  const empty = await dir.upload({ name: 'empty', size: 0 }, Buffer.alloc(0)).complete

  step = 'listing'
  // A second session of the account loads the tree the first one made.
  const again = await new Storage({ email: 'v2@example.com', password: 'second version ✓', gateway }).ready
  const names = again.root.children.map((f) => f.name).sort()
  check(JSON.stringify(names) === JSON.stringify(['boundary.bin', 'dir ✓', 'up.bin']), `root lists ${JSON.stringify(names)}`)
  const againDir = again.root.children.find((f) => f.name === 'dir ✓')
  const inDir = againDir.children.map((f) => f.name).sort()
  check(JSON.stringify(inDir) === JSON.stringify(['deleted.txt', 'empty', 'sub']), `dir lists ${JSON.stringify(inDir)}`)
  check(again.files[up.nodeId].size === data.length, 'the listed size differs')

  step = 'download'
  const got = await again.files[up.nodeId].downloadBuffer({})
  check(Buffer.compare(got, data) === 0, `the downloaded bytes differ (${got.length} bytes, first difference at ${firstDiff(got, data)})`)
  const part = await again.files[up.nodeId].downloadBuffer({ start: 140000, end: 140099 })
  check(Buffer.compare(part, data.subarray(140000, 140100)) === 0, 'the ranged download differs')
  const gotEmpty = await again.files[empty.nodeId].downloadBuffer({})
  check(gotEmpty.length === 0, 'the empty file is not empty')

  step = 'move'
  const moved = until(again, 'move', (f) => f.nodeId === up.nodeId, 20000)
  await up.moveTo(sub)
  await moved
  check(again.files[up.nodeId].parent.nodeId === sub.nodeId, 'the other session did not see the move')

  step = 'rename'
  const updated = until(again, 'update', (f) => f.nodeId === up.nodeId, 20000)
  await up.rename('renamed ünïcode.bin')
  await updated
  check(again.files[up.nodeId].name === 'renamed ünïcode.bin', 'the other session did not see the rename')

  step = 'delete (to the trash)'
  await small.delete()
  step = 'delete (for good)'
  const gone = until(again, 'delete', (f) => f.nodeId === small.nodeId, 20000)
  await s2.files[small.nodeId].delete(true)
  await gone
  check(!againDir.children.some((f) => f.nodeId === small.nodeId), 'the deleted file is still listed')

  step = 'link'
  const link = await s2.files[up.nodeId].link()
  check(/^https:\/\/mega\.nz\/file\/[\w-]{8}#[\w-]{43}$/.test(link), `link ${link}`)
  const link2 = await s2.files[up.nodeId].link({ noKey: true })
  check(link2 === link.split('#')[0], `the link without key ${link2} differs from ${link}`)

  step = 'link (folder)'
  const folderLink = await dir.link()
  check(/^https:\/\/mega\.nz\/folder\/[\w-]{8}#[\w-]{22}$/.test(folderLink), `folder link ${folderLink}`)

  step = 'quota'
  const info = await s2.getAccountInfo()
  check(info.spaceTotal > 0 && info.spaceUsed === data.length + 131072, `quota ${JSON.stringify(info)}`)

  step = 'event (a node made by another client)'
  const added = until(again, 'add', (f) => f.name === 'made elsewhere.txt', 30000)
  fs.writeFileSync(stateFile + '.tmp', againDir.nodeId + '\n')
  fs.renameSync(stateFile + '.tmp', stateFile)
  const made = await added
  check(made.parent && made.parent.nodeId === againDir.nodeId, 'the added node is not in its folder')
  const madeBytes = await made.downloadBuffer({})
  check(madeBytes.toString() === 'from another client', `the added node reads ${madeBytes}`)

  step = 'close'
  for (const s of [s1, s2, again]) await s.close()
  console.log('megajs: all operations passed')
  process.exit(0)
}

main().catch(fail)
