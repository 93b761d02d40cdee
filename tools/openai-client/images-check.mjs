// The server's image endpoints driven by the official OpenAI client, unmodified, as an
// application would use it. The end-to-end tests run it against the real server:
//   node images-check.mjs BASE_URL API_KEY FIRST_IMAGE SECOND_IMAGE
// and read what each call gave from the one JSON object it prints. A call that fails ends the
// script with its error on standard error and exit status 1.
import fs from 'node:fs';
import path from 'node:path';
import OpenAI, { toFile } from 'openai';

const [baseURL, apiKey, first, second] = process.argv.slice(2);
const client = new OpenAI({ baseURL, apiKey, maxRetries: 0, timeout: 120_000 });

const summary = (answer) => ({
  created: answer.created,
  model: answer.model,
  size: answer.size,
  data: answer.data,
});

const out = {};
out.generate_b64 = summary(
  await client.images.generate({ prompt: 'a lighthouse', size: '256x256', response_format: 'b64_json' }),
);

const linked = await client.images.generate({ prompt: 'a lighthouse at night', size: '256x256', response_format: 'url' });
// The file route needs no key: fetched as a browser would.
const file = await fetch(linked.data[0].url);
out.generate_url = {
  ...summary(linked),
  fetched_status: file.status,
  fetched_b64: Buffer.from(await file.arrayBuffer()).toString('base64'),
};

out.edit_one = summary(
  await client.images.edit({ image: fs.createReadStream(first), prompt: 'one reference', size: '256x256' }),
);
out.edit_two = summary(
  await client.images.edit({
    image: [
      fs.createReadStream(first),
      await toFile(fs.readFileSync(second), path.basename(second), { type: 'image/png' }),
    ],
    prompt: 'two references',
    size: '256x256',
  }),
);

try {
  await new OpenAI({ baseURL, apiKey: 'not-the-key', maxRetries: 0 }).images.generate({ prompt: 'refused' });
  out.wrong_key = { refused: false };
} catch (error) {
  out.wrong_key = {
    refused: true,
    authentication_error: error instanceof OpenAI.AuthenticationError,
    status: error.status,
    code: error.code,
    type: error.type,
  };
}

process.stdout.write(JSON.stringify(out));
