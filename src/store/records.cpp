#include "store/records.h"

namespace qelva {

using json::Bind;
using json::DecodeObject;
using json::Writer;

void Write(Writer& w, const Timestamp& value) { w.String(value.Rfc3339()); }

void Write(Writer& w, const NullString& value) {
  w.BeginObject();
  w.Key("String");
  w.String(value.String);
  w.Key("Valid");
  w.Bool(value.Valid);
  w.EndObject();
}

void Write(Writer& w, const RawJson& value) {
  if (value.text) {
    w.Raw(*value.text);
  } else {
    w.Null();
  }
}

void Write(Writer& w, const Column& c) {
  w.BeginObject();
  w.Key("name");
  w.String(c.Name);
  w.Key("type");
  w.String(c.Type);
  w.Key("nullable");
  w.Bool(c.Nullable);
  w.Key("key");
  w.String(c.Key);
  w.Key("default");
  Write(w, c.Default);
  w.Key("extra");
  w.String(c.Extra);
  w.Key("comment");
  w.String(c.Comment);
  if (!c.EffectiveComment.empty()) {
    w.Key("effective_comment");
    w.String(c.EffectiveComment);
  }
  w.EndObject();
}

void Write(Writer& w, const Table& t) {
  w.BeginObject();
  w.Key("name");
  w.String(t.Name);
  w.Key("comment");
  w.String(t.Comment);
  w.Key("row_count");
  w.Int(t.RowCount);
  w.Key("columns");
  json::Write(w, t.Columns);
  w.Key("samples");
  Write(w, t.Samples);
  w.EndObject();
}

void Write(Writer& w, const Schema& s) {
  w.BeginObject();
  w.Key("database");
  w.String(s.Database);
  w.Key("tables");
  json::Write(w, s.Tables);
  w.EndObject();
}

void Write(Writer& w, const Connection& c) {
  w.BeginObject();
  w.Key("id");
  w.Int(c.ID);
  w.Key("name");
  w.String(c.Name);
  w.Key("db_type");
  w.String(c.DBType);
  w.Key("host");
  w.String(c.Host);
  w.Key("port");
  w.String(c.Port);
  w.Key("user");
  w.String(c.User);
  w.Key("password");
  w.String(c.Password);
  w.Key("created_at");
  Write(w, c.Created);
  w.EndObject();
}

void Write(Writer& w, const ScanRecord& r) {
  w.BeginObject();
  w.Key("id");
  w.Int(r.ID);
  w.Key("conn_id");
  w.Int(r.ConnID);
  w.Key("database");
  w.String(r.Database);
  w.Key("scanned_at");
  Write(w, r.ScannedAt);
  w.Key("table_count");
  w.Int(r.TableCount);
  w.Key("ai_model");
  w.String(r.AIModel);
  w.Key("schema_json");
  w.String(r.SchemaJSON);
  w.EndObject();
}

void Write(Writer& w, const Comment& c) {
  w.BeginObject();
  w.Key("conn_id");
  w.Int(c.ConnID);
  w.Key("database");
  w.String(c.Database);
  w.Key("table");
  w.String(c.Table);
  w.Key("column");
  w.String(c.Column);
  w.Key("ai_comment");
  w.String(c.AIComment);
  w.Key("user_comment");
  w.String(c.UserComment);
  w.EndObject();
}

Status Decode(json::Value value, Timestamp& out) {
  if (value.is_null()) return {};
  std::string text;
  if (auto s = json::Decode(value, text); !s) return s;
  auto parsed = Timestamp::ParseRfc3339(text);
  if (!parsed) return Fail("json: " + parsed.error().message, ErrorKind::kDecode);
  out = *parsed;
  return {};
}

Status Decode(json::Value value, NullString& out) {
  return DecodeObject(value, {Bind("String", out.String), Bind("Valid", out.Valid)});
}

Status Decode(json::Value value, RawJson& out) {
  if (value.is_null()) {
    out.text.reset();
    return {};
  }
  out.text = simdjson::minify(value);
  return {};
}

Status Decode(json::Value value, Column& c) {
  return DecodeObject(value,
                      {Bind("name", c.Name), Bind("type", c.Type), Bind("nullable", c.Nullable),
                       Bind("key", c.Key), Bind("default", c.Default), Bind("extra", c.Extra),
                       Bind("comment", c.Comment), Bind("effective_comment", c.EffectiveComment)});
}

Status Decode(json::Value value, Table& t) {
  return DecodeObject(
      value, {Bind("name", t.Name), Bind("comment", t.Comment), Bind("row_count", t.RowCount),
              Bind("columns", t.Columns), Bind("samples", t.Samples)});
}

Status Decode(json::Value value, Schema& s) {
  return DecodeObject(value, {Bind("database", s.Database), Bind("tables", s.Tables)});
}

Status Decode(json::Value value, Connection& c) {
  return DecodeObject(value, {Bind("id", c.ID), Bind("name", c.Name), Bind("db_type", c.DBType),
                              Bind("host", c.Host), Bind("port", c.Port), Bind("user", c.User),
                              Bind("password", c.Password), Bind("created_at", c.Created)});
}

Status Decode(json::Value value, ScanRecord& r) {
  return DecodeObject(value,
                      {Bind("id", r.ID), Bind("conn_id", r.ConnID), Bind("database", r.Database),
                       Bind("scanned_at", r.ScannedAt), Bind("table_count", r.TableCount),
                       Bind("ai_model", r.AIModel), Bind("schema_json", r.SchemaJSON)});
}

Status Decode(json::Value value, Comment& c) {
  return DecodeObject(
      value, {Bind("conn_id", c.ConnID), Bind("database", c.Database), Bind("table", c.Table),
              Bind("column", c.Column), Bind("ai_comment", c.AIComment),
              Bind("user_comment", c.UserComment)});
}

}  // namespace qelva
