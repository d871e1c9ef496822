// What the views share while the page is open.
//
// Exports: state.

export const state = {
  conns: [],           // connection records of the last connections answer
  scans: [],           // scan records of the last scans answer, for the drop-downs
  dash: { conns: [], scans: [] },  // what the dashboard last showed: every connection and scan
  dashAll: false,      // whether the dashboard lists every scan, not only the latest
  schema: null,        // schema last loaded in the documentation view
  docComments: {},     // its comment records by "table.column", as /api/comments answers
  docMode: 'table',    // "table" or "markdown"
  scanning: false,     // true while a scan request is under way
  reasking: false,     // true while a re-ask request is under way
  commentScope: null,  // { connId, database } of the columns shown in the comment view
};
