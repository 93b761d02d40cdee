// Checks answers that the server gave against the API description it serves:
//   node check-answers.mjs DESCRIPTION ANSWERS...
// DESCRIPTION is the served /openapi.json; each ANSWERS is a file of JSON lines, or a folder of
// such files (*.jsonl), one answer a line: {"method", "target", "status", "content_type", "body"}.
// An answer to an operation of the description must have a status that the operation declares,
// a media type that the status declares, and a body that its schema (JSON Schema 2020-12, checked
// by Ajv) accepts. Answers to paths or methods the description does not list (the hidden routes,
// an unknown path, a preflight) are counted and passed over.
// Prints each mismatch and a summary; exit status 1 when any answer breaks the description, 2
// when the input cannot be read.
import fs from 'node:fs';
import path from 'node:path';
import Ajv2020 from 'ajv/dist/2020.js';
import addFormats from 'ajv-formats';

const [descriptionFile, ...answerPaths] = process.argv.slice(2);
if (!descriptionFile || answerPaths.length === 0) {
  console.error('usage: node check-answers.mjs DESCRIPTION ANSWERS...');
  process.exit(2);
}

const description = JSON.parse(fs.readFileSync(descriptionFile, 'utf8'));
const ajv = new Ajv2020({ allErrors: true });
addFormats(ajv);
// Keywords that OpenAPI adds to JSON Schema: they annotate and never reject.
ajv.addVocabulary(['discriminator', 'xml', 'externalDocs', 'example']);

// Each component schema is a schema of its own (the description as a whole is not one), and
// references to it point to its own id.
const COMPONENTS = '#/components/schemas/';
const componentId = (name) => `https://description.invalid/components/schemas/${name}`;
function ownIds(node) {
  if (Array.isArray(node)) return node.map(ownIds);
  if (node === null || typeof node !== 'object') return node;
  const out = {};
  for (const [key, value] of Object.entries(node)) {
    out[key] =
      key === '$ref' && typeof value === 'string' && value.startsWith(COMPONENTS)
        ? componentId(value.slice(COMPONENTS.length))
        : ownIds(value);
  }
  return out;
}
for (const [name, schema] of Object.entries(description.components?.schemas ?? {}))
  ajv.addSchema(ownIds(schema), componentId(name));

// The operations, each with a pattern of its path: a {parameter} is one whole segment.
const operations = [];
for (const [template, item] of Object.entries(description.paths ?? {})) {
  const pattern = new RegExp(
    '^' +
      template
        .split('/')
        .map((segment) => (/^\{[^}]+\}$/.test(segment) ? '[^/]+' : segment.replace(/[.*+?^$()|[\]\\]/g, '\\$&')))
        .join('/') +
      '$',
  );
  for (const [method, operation] of Object.entries(item)) {
    if (!['get', 'put', 'post', 'delete', 'options', 'head', 'patch', 'trace'].includes(method)) continue;
    operations.push({ template, pattern, method: method.toUpperCase(), operation });
  }
}

function responseOf(operation, status) {
  const responses = operation.responses ?? {};
  for (const key of [String(status), `${String(status)[0]}XX`, 'default'])
    if (key in responses) return key;
  return null;
}

const validators = new Map();
function validatorFor(where, schema) {
  if (!validators.has(where)) validators.set(where, ajv.compile(ownIds(schema)));
  return validators.get(where);
}

function answerFiles(p) {
  if (!fs.statSync(p).isDirectory()) return [p];
  return fs
    .readdirSync(p)
    .filter((name) => name.endsWith('.jsonl'))
    .sort()
    .map((name) => path.join(p, name));
}

const problems = [];
const seen = new Map(); // "METHOD template status" -> count
let checked = 0;
let passedOver = 0;

function check(answer, where) {
  const targetPath = answer.target.split('?')[0];
  const found = operations.find((o) => o.method === answer.method && o.pattern.test(targetPath));
  if (!found) {
    passedOver += 1;
    return;
  }
  checked += 1;
  const name = `${found.method} ${found.template}`;
  const said = `${where}: ${answer.method} ${answer.target} answered ${answer.status}`;
  const key = responseOf(found.operation, answer.status);
  seen.set(`${name} ${answer.status}`, (seen.get(`${name} ${answer.status}`) ?? 0) + 1);
  if (key === null) {
    problems.push(`${said}: the status is not declared for ${name}`);
    return;
  }
  const content = found.operation.responses[key].content;
  if (!content) {
    if (answer.body !== '') problems.push(`${said}: the description declares no body, the answer has one`);
    return;
  }
  const mediaType = (answer.content_type ?? '').split(';')[0].trim().toLowerCase();
  if (!(mediaType in content)) {
    problems.push(`${said}: media type "${mediaType}" is not among ${Object.keys(content).join(', ')}`);
    return;
  }
  if (!('schema' in content[mediaType])) return;
  let body;
  if (mediaType === 'application/json' || mediaType.endsWith('+json')) {
    try {
      body = JSON.parse(answer.body);
    } catch (e) {
      problems.push(`${said}: the body is not JSON (${e.message})`);
      return;
    }
  } else {
    body = answer.body;
  }
  const validate = validatorFor(`${name} ${key} ${mediaType}`, content[mediaType].schema);
  if (!validate(body)) {
    const errors = validate.errors
      .map((e) => `${e.instancePath || '(body)'} ${e.message}${e.params ? ' ' + JSON.stringify(e.params) : ''}`)
      .join('; ');
    problems.push(`${said}: the body breaks the schema of ${name} ${key}: ${errors}\n    body: ${answer.body.slice(0, 400)}`);
  }
}

try {
  for (const p of answerPaths) {
    for (const file of answerFiles(p)) {
      const lines = fs.readFileSync(file, 'utf8').split('\n');
      lines.forEach((line, index) => {
        if (line.trim() === '') return;
        check(JSON.parse(line), `${path.basename(file)}:${index + 1}`);
      });
    }
  }
} catch (e) {
  console.error(`Cannot read the answers: ${e.message}`);
  process.exit(2);
}

for (const problem of problems) console.log(problem);
console.log(`Answers checked: ${checked}, of which breaking the description: ${problems.length}; passed over (no operation): ${passedOver}.`);
console.log('Statuses seen per operation:');
for (const [key, count] of [...seen.entries()].sort()) console.log(`  ${key} (${count})`);
process.exit(problems.length === 0 ? 0 : 1);
