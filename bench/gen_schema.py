#!/usr/bin/env python3
"""Writes a benchmark schema of N tables x M columns for MariaDB and PostgreSQL, and the
scanner's own queries for it as SQL scripts that a command-line client can replay.

Every table has a few rows, a Chinese comment (most columns too), a primary key, a unique
and an indexed column, and a mix of types and defaults (NULL, '', numbers, expressions);
every second table's indexed column is a foreign key to the table before it.

Files written into OUT:
  mysql.sql, postgres.sql      create and fill the database (PostgreSQL: a database with a
                               schema of the same name, as the scanner reads it)
  replay_mysql.sql, replay_pg.sql
                               the scanner's queries, in its order, with the bound
                               parameters written as literals
  replay_mysql_prepared.sql, replay_pg_prepared.sql
                               the same with the catalogue queries prepared once and
                               executed per table, as the scanner's driver layer does
  sqlite.sql, replay_sqlite.sql
                               the same schema for a SQLite file (MariaDB's declared
                               types, no comments) and the scanner's queries on it for
                               the sqlite3 shell

The catalogue query texts are read from src/scan/scanner.cpp and src/scan/catalogue.cpp, so
the replay follows the scanner: the catalogue reads once per scan, then per table its
columns, sample rows and row count.
Usage: gen_schema.py --tables 1000 --columns 20 --database qelva_bench --out DIR
"""

import argparse
import datetime
import os
import re
import sys

# One column template: name stem, MariaDB type, PostgreSQL type, NULL allowed, default
# (None: no DEFAULT clause; a str: SQL text per dialect as (mysql, pg)), comment, values.
# Values are Python objects rendered per dialect; None is SQL NULL.
WORDS = ["张三", "李四", "王五", "赵六", "Alice", "Bob", "上海", "北京", "深圳", "杭州"]


def text_value(t, r, c):
    return f"{WORDS[(t + r + c) % len(WORDS)]}-{t}-{r}"


TEMPLATES = [
    ("name", "VARCHAR(64)", "varchar(64)", False, ("''", "''"), "名称", text_value),
    ("status", "TINYINT", "smallint", False, ("0", "0"), "状态：0 正常，1 停用",
     lambda t, r, c: (t + r) % 3),
    ("amount", "DECIMAL(12,2)", "numeric(12,2)", True, ("NULL", "NULL"), "金额（元）",
     lambda t, r, c: None if r == 2 else round((t * 7 + r * 13) % 100000 / 100, 2)),
    ("created_at", "DATETIME", "timestamp", False, ("CURRENT_TIMESTAMP", "CURRENT_TIMESTAMP"),
     "创建时间", lambda t, r, c: datetime.datetime(2024, 1 + (t % 12), 1 + (r % 28), r, t % 60)),
    ("remark", "VARCHAR(255)", "varchar(255)", True, None, "",
     lambda t, r, c: None if r % 2 else f"备注 <{t}> & \"{r}\" '{c}'"),
    ("ratio", "DOUBLE", "double precision", True, ("NULL", "NULL"), "比例",
     lambda t, r, c: (t % 97) / 7.0 + r),
    ("birthday", "DATE", "date", True, None, "生日",
     lambda t, r, c: datetime.date(1980 + (t % 30), 1 + (r % 12), 1 + (c % 28))),
    ("content", "TEXT", "text", True, None, "正文内容",
     lambda t, r, c: "长文本" * (1 + (t + r) % 20)),
    ("flag", "TINYINT(1)", "boolean", False, ("1", "true"), "是否有效",
     lambda t, r, c: (t + r) % 2 == 0),
    ("quantity", "BIGINT", "bigint", False, ("0", "0"), "数量",
     lambda t, r, c: t * 1000003 + r),
    ("payload", "BLOB", "bytea", True, None, "二进制数据",
     lambda t, r, c: None if r == 0 else bytes(range((t + r) % 40))),
    ("tag", "CHAR(8)", "char(8)", False, ("''", "''"), "标签",
     lambda t, r, c: f"T{(t * 31 + r) % 10000:04d}"),
    ("extra", "JSON", "jsonb", True, None, "扩展属性（JSON）",
     lambda t, r, c: '{"k": %d, "名": "值"}' % (t + r)),
    ("price", "FLOAT", "real", True, ("NULL", "NULL"), "单价",
     lambda t, r, c: (t % 50) + 0.25 * r),
    ("updated_at", "TIMESTAMP NULL", "timestamptz", True, ("NULL", "NULL"), "更新时间",
     lambda t, r, c: None if r == 1 else datetime.datetime(2024, 6, 1 + (t % 28), 8, r, 0)),
]


def references(t):
    """The table whose id table t's owner_id refers to, or None."""
    return t - 1 if t % 2 == 0 else None


def owner_value(t, r, c):
    if r == 3:
        return None
    if references(t) is None:
        return (t * 17 + r) % 1000
    return 1 + r % rows_of(references(t))  # an id the referenced table has


def columns_of(count):
    """The column list for a table of `count` columns: id, code, owner_id, then templates."""
    cols = [
        ("id", "BIGINT NOT NULL AUTO_INCREMENT", "bigserial", False, None, "主键",
         lambda t, r, c: r + 1),
        ("code", "VARCHAR(32)", "varchar(32)", False, None, "业务编码（唯一）",
         lambda t, r, c: f"C{t:05d}{r:03d}"),
        ("owner_id", "BIGINT", "bigint", True, ("NULL", "NULL"), "所属用户", owner_value),
    ]
    i = 0
    while len(cols) < count:
        stem, my, pg, null, default, comment, gen = TEMPLATES[i % len(TEMPLATES)]
        suffix = "" if i < len(TEMPLATES) else f"_{i // len(TEMPLATES) + 1}"
        cols.append((stem + suffix, my, pg, null, default, comment, gen))
        i += 1
    return cols[:count]


def my_literal(v):
    if v is None:
        return "NULL"
    if isinstance(v, bool):
        return "1" if v else "0"
    if isinstance(v, (int, float)):
        return repr(v)
    if isinstance(v, bytes):
        return "X'" + v.hex() + "'" if v else "''"
    if isinstance(v, (datetime.datetime, datetime.date)):
        return "'" + v.isoformat(sep=" ") + "'" if isinstance(v, datetime.datetime) \
            else "'" + v.isoformat() + "'"
    return "'" + str(v).replace("\\", "\\\\").replace("'", "''") + "'"


def pg_literal(v):
    if v is None:
        return "NULL"
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, (int, float)):
        return repr(v)
    if isinstance(v, bytes):
        return "'\\x" + v.hex() + "'::bytea"
    if isinstance(v, datetime.datetime):
        return "'" + v.isoformat(sep=" ") + "'"
    if isinstance(v, datetime.date):
        return "'" + v.isoformat() + "'"
    return "'" + str(v).replace("'", "''") + "'"


def table_name(t):
    return f"t{t:05d}_orders"


def table_comment(t):
    return f"业务表 {t}：订单与客户明细" if t % 10 else ""


def rows_of(t):
    return 1 + t % 5  # one to five rows


def write_mysql(path, db, ntables, ncols):
    with open(path, "w", encoding="utf-8") as f:
        f.write("SET NAMES utf8mb4;\n")
        f.write(f"DROP DATABASE IF EXISTS `{db}`;\n")
        f.write(f"CREATE DATABASE `{db}` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;\n")
        f.write(f"USE `{db}`;\n")
        cols = columns_of(ncols)
        for t in range(1, ntables + 1):
            lines = []
            for (name, my, _pg, null, default, comment, _gen) in cols:
                line = f"  `{name}` {my}"
                if name not in ("id",) and "NULL" not in my:
                    line += " NULL" if null else " NOT NULL"
                if default is not None and my not in ("TEXT", "BLOB", "JSON"):
                    line += f" DEFAULT {default[0]}"
                if comment:
                    line += " COMMENT " + my_literal(comment)
                lines.append(line)
            lines.append("  PRIMARY KEY (`id`)")
            lines.append("  UNIQUE KEY `uk_code` (`code`)")
            lines.append("  KEY `idx_owner` (`owner_id`)")
            if references(t) is not None:
                lines.append(f"  CONSTRAINT `fk_{table_name(t)}_owner` FOREIGN KEY (`owner_id`) REFERENCES "
                             f"`{table_name(references(t))}` (`id`)")
            f.write(f"CREATE TABLE `{table_name(t)}` (\n" + ",\n".join(lines) + "\n)")
            f.write(" COMMENT " + my_literal(table_comment(t)) + ";\n")
            names = ", ".join(f"`{c[0]}`" for c in cols)
            values = ",\n".join(
                "  (" + ", ".join(my_literal(c[6](t, r, i)) for i, c in enumerate(cols)) + ")"
                for r in range(rows_of(t)))
            f.write(f"INSERT INTO `{table_name(t)}` ({names}) VALUES\n{values};\n")


def sqlite_literal(v):
    if isinstance(v, bytes):
        return "X'" + v.hex() + "'"
    if isinstance(v, str):
        return "'" + v.replace("'", "''") + "'"
    return my_literal(v)


def write_sqlite(path, ntables, ncols):
    """The schema in one transaction; MariaDB's declared types as SQLite keeps them."""
    with open(path, "w", encoding="utf-8") as f:
        f.write("BEGIN;\n")
        cols = columns_of(ncols)
        for t in range(1, ntables + 1):
            lines = []
            for (name, my, _pg, null, default, _comment, _gen) in cols:
                if name == "id":
                    lines.append('  "id" INTEGER PRIMARY KEY AUTOINCREMENT')
                    continue
                line = f'  "{name}" {my.replace(" NULL", "")}'
                line += "" if null else " NOT NULL"
                if default is not None:
                    line += f" DEFAULT {default[0] if default[0] != 'CURRENT_TIMESTAMP' else '(CURRENT_TIMESTAMP)'}"
                if name == "code":
                    line += " UNIQUE"
                if name == "owner_id" and references(t) is not None:
                    line += f' REFERENCES "{table_name(references(t))}"("id")'
                lines.append(line)
            f.write(f'CREATE TABLE "{table_name(t)}" (\n' + ",\n".join(lines) + "\n);\n")
            f.write(f'CREATE INDEX "idx_owner_{t}" ON "{table_name(t)}"("owner_id");\n')
            names = ", ".join(f'"{c[0]}"' for c in cols)
            values = ",\n".join(
                "  (" + ", ".join(sqlite_literal(c[6](t, r, i)) for i, c in enumerate(cols)) + ")"
                for r in range(rows_of(t)))
            f.write(f'INSERT INTO "{table_name(t)}" ({names}) VALUES\n{values};\n')
        f.write("COMMIT;\n")


def write_sqlite_replay(path, source, ntables, samples):
    """The scanner's SQLite queries in its order, with ?1 (the schema) and ?2 (the table)
    written as literals and "<schema>" filled in as the scanner fills it."""
    schema = "main"

    def text(name, table=None):
        q = cpp_constant(source, name).replace("<schema>", '"main"')
        q = q.replace("?1", sqlite_literal(schema))
        if table is not None:
            q = q.replace("?2", sqlite_literal(table))
        return q

    names = sorted(table_name(t) for t in range(1, ntables + 1))
    with open(path, "w", encoding="utf-8") as f:
        for name in ("kSqliteTables", "kSqliteKeys", "kSqliteForeignKeys"):
            f.write(text(name) + ";\n")
        for name in names:
            f.write(text("kSqliteColumns", name) + ";\n")
            ref = f'"main"."{name}"'
            if samples >= 1:
                f.write(f"SELECT * FROM {ref} LIMIT {samples};\n")
            f.write(f"SELECT COUNT(*) FROM {ref};\n")


def write_postgres(path, db, ntables, ncols):
    with open(path, "w", encoding="utf-8") as f:
        f.write(f"DROP DATABASE IF EXISTS {db};\n")
        f.write(f"CREATE DATABASE {db} ENCODING 'UTF8' TEMPLATE template0;\n")
        f.write(f"\\connect {db}\n")
        f.write(f"CREATE SCHEMA {db};\nSET search_path = {db};\nBEGIN;\n")
        cols = columns_of(ncols)
        for t in range(1, ntables + 1):
            name = table_name(t)
            lines = []
            for (cname, _my, pg, null, default, _comment, _gen) in cols:
                line = f"  {cname} {pg}"
                if cname == "id":
                    line += " PRIMARY KEY"
                elif cname == "code":
                    line += " NOT NULL UNIQUE"
                elif not null:
                    line += " NOT NULL"
                if cname == "owner_id" and references(t) is not None:
                    line += f" CONSTRAINT {name}_owner_fk REFERENCES {table_name(references(t))} (id)"
                if default is not None:
                    line += f" DEFAULT {default[1]}"
                lines.append(line)
            f.write(f"CREATE TABLE {name} (\n" + ",\n".join(lines) + "\n);\n")
            f.write(f"CREATE INDEX {name}_owner ON {name} (owner_id);\n")
            if table_comment(t):
                f.write(f"COMMENT ON TABLE {name} IS {pg_literal(table_comment(t))};\n")
            for (cname, _my, _pg, _null, _default, comment, _gen) in cols:
                if comment:
                    f.write(f"COMMENT ON COLUMN {name}.{cname} IS {pg_literal(comment)};\n")
            names = ", ".join(c[0] for c in cols)
            values = ",\n".join(
                "  (" + ", ".join(pg_literal(c[6](t, r, i)) for i, c in enumerate(cols)) + ")"
                for r in range(rows_of(t)))
            f.write(f"INSERT INTO {name} ({names}) VALUES\n{values};\n")
        f.write("COMMIT;\nANALYZE;\n")


# --- The scanner's queries ------------------------------------------------------------

CPP_ESCAPES = {"n": "\n", "t": "\t", "\\": "\\", '"': '"', "'": "'"}


def cpp_constant(source, name):
    """The value of `constexpr std::string_view <name> = "..." "...";` in `source`."""
    m = re.search(r"constexpr\s+std::string_view\s+" + name + r"\s*=(.*?);\s*\n", source, re.S)
    if not m:
        sys.exit(f"gen_schema: {name} not found in the scanner's sources")
    text = ""
    for lit in re.findall(r'"((?:[^"\\]|\\.)*)"', m.group(1)):
        text += re.sub(r"\\(.)", lambda e: CPP_ESCAPES[e.group(1)], lit)
    return text


def bind(query, values, dialect):
    """`query` with its positional markers replaced by quoted literals."""
    if dialect == "mysql":
        it = iter(values)
        return re.sub(r"\?", lambda _m: my_literal(next(it)), query)
    return re.sub(r"\$(\d+)", lambda m: pg_literal(values[int(m.group(1)) - 1]), query)


def write_replay(path, dialect, queries, db, ntables, samples, prepared):
    """`queries`: the catalogue reads run once per scan, as (name, text, parameters),
    and the column query run per table with (schema, table)."""
    once, columns_q = queries
    quote = (lambda n: f"`{n}`") if dialect == "mysql" else (lambda n: f'"{n}"')
    # Table names in the order the scanner reads them (byte order here: ASCII names).
    names = sorted(table_name(t) for t in range(1, ntables + 1))
    with open(path, "w", encoding="utf-8") as f:
        for name, query, params in once:
            if not prepared:
                f.write(bind(query, params, dialect) + ";\n")
            elif dialect == "mysql":
                f.write(f"PREPARE {name} FROM {my_literal(query)};\n")
                f.write(f"EXECUTE {name} USING "
                        + ", ".join(my_literal(p) for p in params) + ";\n")
            else:
                f.write(f"PREPARE {name}({', '.join('text' for _ in params)}) AS {query};\n")
                f.write(f"EXECUTE {name}(" + ", ".join(pg_literal(p) for p in params) + ");\n")
        if prepared and dialect == "mysql":
            f.write(f"PREPARE qelva_columns FROM {my_literal(columns_q)};\n")
        elif prepared:
            f.write(f"PREPARE qelva_columns(text, text) AS {columns_q};\n")
        for name in names:
            if prepared and dialect == "mysql":
                f.write(f"EXECUTE qelva_columns USING {my_literal(db)}, {my_literal(name)};\n")
            elif prepared:
                f.write(f"EXECUTE qelva_columns({pg_literal(db)}, {pg_literal(name)});\n")
            else:
                f.write(bind(columns_q, [db, name], dialect) + ";\n")
            ref = quote(db) + "." + quote(name)
            if samples >= 1:
                f.write(f"SELECT * FROM {ref} LIMIT {samples};\n")
            f.write(f"SELECT COUNT(*) FROM {ref};\n")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--tables", type=int, default=1000)
    p.add_argument("--columns", type=int, default=20)
    p.add_argument("--database", default="qelva_bench")
    p.add_argument("--samples", type=int, default=3)
    scan_dir = os.path.join(os.path.dirname(__file__), "..", "src", "scan")
    p.add_argument("--schema-cpp", nargs="+",
                   default=[os.path.join(scan_dir, "scanner.cpp"),
                            os.path.join(scan_dir, "catalogue.cpp")])
    p.add_argument("--out", required=True)
    a = p.parse_args()
    if a.tables < 1 or a.columns < 3:
        sys.exit("gen_schema: need at least 1 table and 3 columns")
    if not re.fullmatch(r"[a-z_][a-z0-9_]*", a.database):
        sys.exit("gen_schema: the database name must be a plain lower-case identifier")
    os.makedirs(a.out, exist_ok=True)
    source = ""
    for path in a.schema_cpp:
        with open(path, encoding="utf-8") as f:
            source += f.read()
    db = a.database
    # The database has a schema of its own name (PostgreSQL): the scope query finds it and
    # every catalogue read is limited to it.
    my_q = ([("qelva_tables", cpp_constant(source, "kMySqlTables"), [db]),
             ("qelva_foreign_keys", cpp_constant(source, "kMySqlForeignKeys"), [db]),
             ("qelva_column_details", cpp_constant(source, "kMySqlColumnDetails"), [db]),
             ("qelva_column_checks", cpp_constant(source, "kMariaDbColumnChecks"), [db])],
            cpp_constant(source, "kMySqlColumns"))
    pg_q = ([("qelva_scope", cpp_constant(source, "kPgScope"), [db]),
             ("qelva_tables", cpp_constant(source, "kPgTables"), [db]),
             ("qelva_keys", cpp_constant(source, "kPgKeys"), [db]),
             ("qelva_foreign_keys", cpp_constant(source, "kPgForeignKeys"), [db])],
            cpp_constant(source, "kPgColumns"))

    write_mysql(os.path.join(a.out, "mysql.sql"), a.database, a.tables, a.columns)
    write_postgres(os.path.join(a.out, "postgres.sql"), a.database, a.tables, a.columns)
    for prepared in (False, True):
        suffix = "_prepared" if prepared else ""
        write_replay(os.path.join(a.out, f"replay_mysql{suffix}.sql"), "mysql", my_q,
                     a.database, a.tables, a.samples, prepared)
        write_replay(os.path.join(a.out, f"replay_pg{suffix}.sql"), "pg", pg_q,
                     a.database, a.tables, a.samples, prepared)
    write_sqlite(os.path.join(a.out, "sqlite.sql"), a.tables, a.columns)
    write_sqlite_replay(os.path.join(a.out, "replay_sqlite.sql"), source, a.tables, a.samples)


if __name__ == "__main__":
    main()
