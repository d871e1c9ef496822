// What a downloaded export says: a Markdown file as it is, an exported page with its packed
// data elements (gzip, then base64) unpacked in place, so a test can look for what it carries.
import { readFileSync } from 'node:fs';
import { gunzipSync } from 'node:zlib';

const packed = /(<script type="text\/plain" id="[^"]+" data-packing="gzip base64">)([^<]*)(<\/script>)/g;

export function exportedText(file) {
  return readFileSync(file, 'utf8').replace(packed, (_, open, data, close) =>
    open + gunzipSync(Buffer.from(data, 'base64')).toString('utf8') + close);
}
