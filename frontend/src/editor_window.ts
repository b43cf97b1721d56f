// Where a clip's editor opens: a window of its own per clip, labelled "editor-…", showing the
// page at #/editor/<project>/<clip>.

// Window labels keep to letters, digits and "-": a clip id is kept readable where it can be
// and spelled out by its code points where it cannot, so that two clips never share a window.
export function editorLabel(clipId: string): string {
  if (/^[A-Za-z0-9-]{1,80}$/.test(clipId)) return `editor-${clipId}`;
  const coded = [...clipId].map((c) => c.codePointAt(0)!.toString(36)).join("-");
  return `editor-x-${coded}`;
}

export function editorUrl(localId: string, clipId: string): string {
  return `index.html#/editor/${encodeURIComponent(localId)}/${encodeURIComponent(clipId)}`;
}

// The project and clip of an editor address, or null for any other page.
export function editorRoute(hash: string): { localId: string; clipId: string } | null {
  const m = /^#\/editor\/([^/]+)\/([^/]+)$/.exec(hash);
  if (!m) return null;
  try {
    return { localId: decodeURIComponent(m[1]), clipId: decodeURIComponent(m[2]) };
  } catch {
    return null;
  }
}
