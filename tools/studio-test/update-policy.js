'use strict';
// Puts the SHA-256 digests of the studio page's one script and one style sheet into the page's
// content security policy, after either was edited:
//   node tools/studio-test/update-policy.js [src/image_server/web/index.html]
const fs = require('fs');
const crypto = require('crypto');
const path = require('path');

const file = process.argv[2] || path.join(__dirname, '..', '..', 'src', 'image_server', 'web', 'index.html');
let page = fs.readFileSync(file, 'utf8');
const digest = (text) => "'sha256-" + crypto.createHash('sha256').update(text, 'utf8').digest('base64') + "'";
const script = page.match(/<script>([\s\S]*?)<\/script>/)[1];
const style = page.match(/<style>([\s\S]*?)<\/style>/)[1];
page = page.replace(/script-src 'sha256-[^']*'/, 'script-src ' + digest(script))
  .replace(/style-src 'sha256-[^']*'/, 'style-src ' + digest(style));
fs.writeFileSync(file, page);
console.log('script-src ' + digest(script) + '\nstyle-src ' + digest(style));
