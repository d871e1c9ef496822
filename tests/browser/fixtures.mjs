// Store contents that the browser tests seed into a fresh data directory.

export function column(name, type, { nullable = false, key = '', comment = '' } = {}) {
  return { name, type, nullable, key, default: { String: '', Valid: false }, extra: '', comment };
}

// `extra` may hold "schema" and "foreign_keys", which the service writes only when present.
export function table(name, comment, rowCount, columns, extra = {}) {
  return { name, comment, row_count: rowCount, columns, samples: [], ...extra };
}

export function foreignKey(name, columns, refTable, refColumns) {
  return { name, columns, ref_table: refTable, ref_columns: refColumns };
}

export function connection(id, name, dbType, extra = {}) {
  // Port 1 on loopback: nothing listens there, so a database listing fails at once.
  return {
    id, name, db_type: dbType, host: '127.0.0.1', port: '1', user: 'reader', password: 'pw-' + id,
    created_at: '2024-03-01T10:00:00+08:00', ...extra,
  };
}

export function scan(id, connId, schema, scannedAt) {
  return {
    id, conn_id: connId, database: schema.database, scanned_at: scannedAt,
    table_count: schema.tables.length, ai_model: 'deepseek-chat', schema,
  };
}

// Comment records keyed as the store keys them.
export function comments(entries) {
  const out = {};
  for (const [connId, db, tbl, col, ai, user] of entries) {
    out[`${connId}:${db}:${tbl}:${col}`] = {
      conn_id: connId, database: db, table: tbl, column: col, ai_comment: ai, user_comment: user,
    };
  }
  return out;
}

// A MySQL connection "shop-prod" (1) with one scan (1) of `schema`, and the comments
// `entries` as `comments` takes them.
export function oneScanSeed(schema, entries) {
  return {
    connections: [connection(1, 'shop-prod', 'mysql')],
    scans: [scan(1, 1, schema, '2024-03-05T09:00:00+08:00')],
    comments: comments(entries),
  };
}

export const shopV1 = {
  database: 'shop',
  tables: [
    table('Orders', '客户订单', 52031, [
      column('id', 'bigint', { key: 'PRI', comment: '主键' }),
      column('user_id', 'bigint', { key: 'MUL', comment: '下单用户' }),
      column('status', 'tinyint', { comment: '状态 **重要** 见 [手册](https://example.com/m) 与 [本地](file:///etc/passwd)' }),
      column('note', 'text', { nullable: true }),
    ]),
    table('users', '用户账户', 1284, [
      column('id', 'bigint unsigned', { key: 'PRI', comment: '主键' }),
      column('email', 'varchar(255)', { key: 'UNI' }),
      column("it's \"q\"", 'varchar(8)', { nullable: true }),
    ]),
    table('order_items', '', 120044, [
      column('order_id', 'bigint', { key: 'PRI' }),
      column('sku', 'varchar(32)', { key: 'PRI' }),
      column('qty', 'int'),
    ]),
  ],
};

// The same database a day later: one more column.
export const shopV2 = {
  database: 'shop',
  tables: shopV1.tables.map((t) => (t.name === 'users'
    ? { ...t, columns: [...t.columns, column('phone', 'varchar(20)', { nullable: true })] }
    : t)),
};

export const crmEmpty = { database: 'crm', tables: [] };

export function shopSeed() {
  return {
    connections: [
      connection(1, 'shop-prod', 'mysql', { port: '1' }),
      connection(2, 'analytics', 'postgresql', { port: '1' }),
    ],
    scans: [
      scan(1, 1, shopV1, '2024-03-05T09:07:12.123456789+08:00'),
      scan(2, 1, shopV2, '2024-03-06T10:20:00+08:00'),
      scan(3, 2, shopV1, '2024-03-07T11:30:00+08:00'),
      scan(4, 1, crmEmpty, '2024-03-08T08:00:00+08:00'),
    ],
    comments: comments([
      [1, 'shop', 'users', 'email', '用户邮箱地址', ''],
      [1, 'shop', 'Orders', 'status', '订单状态', '状态码 1=新建'],
      [2, 'shop', 'users', 'email', '另一个连接的注释', ''],
    ]),
  };
}

// A schema of `tables` tables of `columns` columns each, with keys and comments, the size of
// a large production database.
export function largeSchema(database, tables, columns) {
  const types = ['bigint', 'varchar(255)', 'int', 'datetime', 'decimal(12,2)', 'text'];
  return {
    database,
    tables: Array.from({ length: tables }, (_, t) => table(`table_${String(t).padStart(4, '0')}`,
      `业务表 ${t}`, t * 37, Array.from({ length: columns }, (_, c) => column(
        c === 0 ? 'id' : `column_${String(c).padStart(2, '0')}`, types[c % types.length], {
          nullable: c > 1, key: c === 0 ? 'PRI' : c === 1 ? 'MUL' : '', comment: `字段 ${c} 的说明`,
        })))),
  };
}

// Names and comments that would run script if they ever became markup.
export const hostile = {
  conn: `<img src=x onerror="window.__pwned=1">"'`,
  type: '<b>oracle</b>',
  db: 'evil<img src=x onerror=window.__pwned=2>',
  table: 't"<img src=x onerror=window.__pwned=3>',
  column: `c'"<script>window.__pwned=4</script>`,
  comment: '<img src=x onerror=window.__pwned=5> & [x](javascript:window.__pwned=6)',
  ai: '"><img src=x onerror=window.__pwned=7>',
  user: `'" autofocus onfocus="window.__pwned=8`,
};

export function hostileSeed() {
  const schema = {
    database: hostile.db,
    tables: [table(hostile.table, hostile.comment, 3, [
      column(hostile.column, '<i>int</i>', { key: '<u>PRI</u>', comment: hostile.comment }),
    ])],
  };
  return {
    connections: [connection(1, hostile.conn, hostile.type, { host: '<h1>host</h1>', user: '<u>' })],
    scans: [
      scan(1, 1, schema, '2024-03-05T09:07:12+08:00'),
      scan(2, 1, schema, '2024-03-06T09:07:12+08:00'),
    ],
    comments: comments([[1, hostile.db, hostile.table, hostile.column, hostile.ai, hostile.user]]),
  };
}

// Tables named with dots, quotes, colons, blanks, "]" and Chinese, in three schemas, joined
// by foreign keys: a self-reference, a composite key, a key into another schema, a key to a
// table the scan does not hold, and two tables whose names differ only in quoting
// (`sales.orders` in schema sales, `"sales.orders"` in the home schema). Names as the
// service writes them (a part holding a dot in double quotes).
export const rel = {
  users: '用户',
  orders: 'sales.orders',
  dotted: '"a.b"',
  lines: '"x.y".line]items',
  ship: `it's: 发货 "单"`,
  lookalike: '"sales.orders"',
  gone: 'archive.gone',
  // A constraint name that would run script if it became markup.
  shipAb: 'fk_ship_ab<img src=x onerror="window.__pwned=1">',
};

export const erpV1 = {
  database: 'erp',
  tables: [
    table(rel.users, '用户', 10, [
      column('id', 'bigint', { key: 'PRI' }),
      column('邮箱', 'varchar(64)', { key: 'UNI' }),
      column('referrer', 'bigint', { nullable: true, key: 'MUL' }),
    ], { foreign_keys: [foreignKey('fk_referrer', ['referrer'], rel.users, ['id'])] }),
    table(rel.orders, '订单', 20, [
      column('order id', 'bigint', { key: 'PRI' }),
      column('buyer', 'bigint', { key: 'MUL' }),
    ], { schema: 'sales', foreign_keys: [foreignKey('fk_orders_buyer', ['buyer'], rel.users, ['id'])] }),
    table(rel.dotted, '', 3, [
      column('k:1', 'int', { key: 'PRI' }),
      column('x"y', 'int', { nullable: true }),
    ], { foreign_keys: [foreignKey('fk_ab_archive', ['x"y'], rel.gone, ['id'])] }),
    table(rel.lines, '订单行', 40, [
      column('order id', 'bigint', { key: 'PRI' }),
      column('line no', 'int', { key: 'PRI' }),
      column('名称]', 'text', { nullable: true }),
    ], { schema: 'x.y', foreign_keys: [foreignKey('fk_lines_order', ['order id'], rel.orders, ['order id'])] }),
    // Its keys out of constraint-name order, as a hand-written store file may hold them.
    table(rel.ship, '发货', 5, [
      column('order id', 'bigint', { key: 'MUL' }),
      column('line no', 'int'),
      column('ab key', 'int', { nullable: true, key: 'MUL' }),
    ], { foreign_keys: [
      foreignKey('fk_ship_line', ['order id', 'line no'], rel.lines, ['order id', 'line no']),
      foreignKey(rel.shipAb, ['ab key'], rel.dotted, ['k:1']),
    ] }),
    table(rel.lookalike, '', 1, [
      column('id', 'bigint', { key: 'PRI' }),
    ], { foreign_keys: [foreignKey('fk_copy', ['id'], rel.orders, ['order id'])] }),
  ],
};

// The next day: a key replaced on one table whose columns did not change, a key pointed
// elsewhere under the same name, and a column added beside unchanged keys.
export const erpV2 = {
  database: 'erp',
  tables: erpV1.tables.map((t) => {
    if (t.name === rel.ship) {
      return { ...t, foreign_keys: [t.foreign_keys[0], foreignKey('fk_ship_ab2', ['ab key'], rel.dotted, ['k:1'])] };
    }
    if (t.name === rel.lines) {
      return { ...t, foreign_keys: [foreignKey('fk_lines_order', ['order id'], rel.lookalike, ['id'])] };
    }
    if (t.name === rel.orders) {
      return { ...t, columns: [...t.columns, column('paid', 'boolean', { nullable: true })] };
    }
    return t;
  }),
};

export function erpSeed() {
  return {
    connections: [connection(1, 'erp', 'postgresql')],
    scans: [
      scan(1, 1, erpV1, '2024-05-01T09:00:00+08:00'),
      scan(2, 1, erpV2, '2024-05-02T09:00:00+08:00'),
    ],
    comments: comments([[1, 'erp', rel.lines, '名称]', '商品名称', '']]),
  };
}
