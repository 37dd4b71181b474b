// The put.io stand-in's upload host: a tus 1.0.0 server (@tus/server with @tus/file-store) on
// 127.0.0.1. When an upload is complete it tells the API stand-in (POST NOTIFY_URL with the
// upload's ID, metadata and the file holding its bytes) and answers with the "putio-file-id" the
// API stand-in gave the new file.
//
//   node tus_server.js PORT DIRECTORY NOTIFY_URL CA_FILE
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');
const {Server} = require('@tus/server');
const {FileStore} = require('@tus/file-store');

const [port, directory, notifyURL, caFile] = process.argv.slice(2);
const ca = fs.readFileSync(caFile);

function notify(upload) {
  const body = JSON.stringify({
    id: upload.id,
    size: upload.size,
    metadata: upload.metadata || {},
    file: directory + '/' + upload.id,
  });
  return new Promise((resolve, reject) => {
    const req = https.request(notifyURL, {
      method: 'POST',
      ca,
      headers: {'content-type': 'application/json', 'content-length': Buffer.byteLength(body)},
    }, (res) => {
      let text = '';
      res.on('data', (c) => { text += c; });
      res.on('end', () => {
        if (res.statusCode === 200) return resolve(JSON.parse(text));
        reject({status_code: 500, body: text});
      });
    });
    req.on('error', (e) => reject({status_code: 500, body: String(e)}));
    req.end(body);
  });
}

const server = new Server({
  path: '/files',
  datastore: new FileStore({directory}),
  async onUploadFinish(req, res, upload) {
    const r = await notify(upload);
    return {res, headers: {'putio-file-id': String(r.file_id)}};
  },
});
http.createServer((req, res) => server.handle(req, res)).listen(Number(port), '127.0.0.1');
