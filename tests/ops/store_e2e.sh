# shellcheck shell=bash
# The store's part of tests/ops/zabbix_e2e, sourced by it: the collector
# against real QuestDB servers (scripts/questdb, through zs_store_start of
# scripts/lib/zabbix_stack.sh), every step read back with SQL once the
# server has applied its write-ahead log.
#
#   store_holds RUNS       the stack's store holds the rows of RUNS runs on
#                          the suite's billing database
#   store_section          table upkeep, every column of every row, an
#                          amount that changes, a table one column short, a
#                          client the store refuses, wrong credentials, a
#                          refused creation and the store down: on a private
#                          copy of the billing fixture, so that changing it
#                          disturbs no other test
#
# Uses what zabbix_e2e has set: PROGRAM, PGHOST, PGPORT, PGUSER, PGPASSWORD,
# BILLING_DB, LISTEN_IP, TRAPPER_PORT, TMP, note, fail.

# Every run of the collector reads local time here, whatever the machine's
# zone: its dates go to the store as the instants they denote there. This
# zone has a gap and a repeated hour in the fixture's registrations, and its
# 1969-12-31 23:59:59 is after the Unix epoch.
STORE_TZ=America/Sao_Paulo
FIXTURES=$HERE/../fixtures

# store_count WHERE: how many rows of tarvoClientes match WHERE.
store_count() {
  zs_store_sql "SELECT count() FROM tarvoClientes WHERE $1" | jq -e '.dataset[0][0]' \
    || fail "store: no count of rows where $1"
}

# store_txn: the sequencer's transaction number of tarvoClientes: one more
# for each commit of rows and each change of the table.
store_txn() {
  zs_store_sql "SELECT sequencerTxn FROM wal_tables() WHERE name = 'tarvoClientes'" | jq -e '.dataset[0][0]' \
    || fail "store: tarvoClientes is not in wal_tables()"
}

# store_holds RUNS: once the log is applied, the store holds one row for
# each client with a registration date, whichever run and host wrote it last
# (deduplication on idCliente and dataCadastro), and one row per run for each
# client without one (its designated time is the moment of ingestion).
store_holds() {
  local rows
  if [ -z "${STORE_DATED:-}" ]; then
    read -r STORE_DATED STORE_UNDATED < <(billing_rows "$BILLING_DB" | jq -r \
      '[map(select(.[11] != null)), map(select(.[11] == null))] | map(length) | join(" ")')
  fi
  zs_store_settled
  rows=$(store_count "true")
  [ "$rows" -eq $((STORE_DATED + $1 * STORE_UNDATED)) ] \
    || fail "store: $rows rows after $1 runs, expected $STORE_DATED (with a registration date) + $1 x $STORE_UNDATED"
}

# --- Runs on the private copy -------------------------------------------------------

STORE_HOST=tarvo-e2e-loja

# store_run NAME [VAR=value...]: one pass on the private copy, to the current
# store, with its output in $TMP/store.NAME.{out,err}; its status in
# STORE_STATUS, its start and end (microseconds since the epoch) in STORE_T0
# and STORE_T1, its length in STORE_MS. Zabbix knows no such host: what it
# says of the values (one "Aviso:" line) is the other tests' business and is
# left out of STORE_ERR.
store_run() {
  local name=$1
  shift
  STORE_STATUS=0
  STORE_T0=$(date +%s%6N)
  env ZABBIX_SERVER="$LISTEN_IP:$TRAPPER_PORT" ZABBIX_BATCH_SIZE=250 TZ="$STORE_TZ" "$@" \
    timeout 60 "$PROGRAM" discovery_clientes - "$PGHOST" "$PGPORT" "$STORE_DB" "$PGUSER" "$PGPASSWORD" \
    1 "$ZS_STORE_IP" 9000 "$STORE_HOST" >"$TMP/store.$name.out" 2>"$TMP/store.$name.err" || STORE_STATUS=$?
  STORE_T1=$(date +%s%6N)
  STORE_MS=$(((STORE_T1 - STORE_T0) / 1000))
  STORE_ERR=$(grep -v '^Aviso: o servidor Zabbix recusou ' "$TMP/store.$name.err" || true)
}

# store_expect NAME STATUS OUT ERR: the run NAME ended with STATUS and its
# standard output and error (STORE_ERR) are, line by line, what the extended
# regular expressions of OUT and ERR (one a line; empty: nothing) match.
store_expect() {
  local name=$1 status=$2
  [ "$STORE_STATUS" -eq "$status" ] \
    || fail "store, $name: exit status $STORE_STATUS, expected $status: $(cat "$TMP/store.$name.out" "$TMP/store.$name.err")"
  store_lines_match "$name: standard output" "$(cat "$TMP/store.$name.out")" "$3"
  store_lines_match "$name: standard error" "$STORE_ERR" "$4"
}
store_lines_match() {
  local what=$1 i
  local -a lines=() patterns=()
  [ -z "$2" ] || mapfile -t lines <<<"$2"
  [ -z "$3" ] || mapfile -t patterns <<<"$3"
  [ "${#lines[@]}" -eq "${#patterns[@]}" ] || fail "store, $what: ${#lines[@]} lines, expected ${#patterns[@]}: $2"
  for i in "${!patterns[@]}"; do
    [[ ${lines[$i]} =~ ${patterns[$i]} ]] || fail "store, $what: line $((i + 1)) is \"${lines[$i]}\", expected /${patterns[$i]}/"
  done
}

# --- What the store must hold -------------------------------------------------------

# The columns as SHOW COLUMNS gives them, read by name: column, type,
# indexed, symbolCached, symbolCapacity, designated, upsertKey.
STORE_COLUMNS='idCliente INT false false 0 false true
razaoSocial SYMBOL true true 1048576 false false
cpfCnpj SYMBOL false true 1048576 false false
valorDivida DOUBLE false false 0 false false
titulosDivida INT false false 0 false false
contatoCliente SYMBOL false true 1048576 false false
primeiroVencimento TIMESTAMP false false 0 false false
diasAtraso INT false false 0 false false
cidade SYMBOL false true 512 false false
pop SYMBOL false true 512 false false
bairro SYMBOL false true 2048 false false
dataCadastro TIMESTAMP false false 0 true true
dataCriacaoTitulo TIMESTAMP false false 0 false false
tarvoIdentification SYMBOL false true 8 false false
timestamp TIMESTAMP false false 0 false false'
store_columns() {
  zs_store_sql "SHOW COLUMNS FROM tarvoClientes" | jq -r '(.columns // error("no columns")) as $c
    | .dataset[] | [$c, .] | transpose | map({(.[0].name): .[1]}) | add
    | [.column, .type, .indexed, .symbolCached, .symbolCapacity, .designated, .upsertKey] | map(tostring) | join(" ")'
}

# billing_rows DB: the billing side of every row, from DB with psql: the
# client's data as the collector reads it (overdue titles, the person, the
# contacts, the contracts' POPs and cities, the address), place names
# without ( ) [ ] ' - . and with their defaults, the integer 0 for no amount,
# dates as the instants in microseconds that their whole seconds denote in
# STORE_TZ. In the store's column order, without the installation and the
# run's instant: one JSON array of rows.
billing_rows() {
  zs_sql "$1" -v tz="$STORE_TZ" <<'SQL'
SET TIME ZONE :'tz';
CREATE FUNCTION pg_temp.instant(t timestamp) RETURNS bigint LANGUAGE sql
  AS $$ SELECT (extract(epoch FROM date_trunc('second', t)::timestamptz) * 1000000)::bigint $$;
CREATE FUNCTION pg_temp.place(t text, fallback text) RETURNS text LANGUAGE sql
  AS $$ SELECT CASE WHEN coalesce(t, '') = '' THEN fallback ELSE translate(t, '()[]''-.', '') END $$;
WITH due AS (
  SELECT cliente_id, count(valor) AS titles, sum(valor)::float8 AS amount,
         min(data_vencimento) AS first_due, min(data_documento) AS created
  FROM financeiro_titulo WHERE status = 1 AND data_vencimento < CURRENT_DATE
  GROUP BY cliente_id)
SELECT coalesce(json_agg(json_build_array(
    d.cliente_id, p.nome, p.cpfcnpj, coalesce(d.amount, 0), d.titles,
    (SELECT string_agg(DISTINCT co.contato, ' | ' ORDER BY co.contato)
     FROM admcore_clientecontato cc JOIN admcore_contato co ON co.id = cc.contato_id
     WHERE cc.cliente_id = c.id),
    pg_temp.instant(d.first_due), CURRENT_DATE - d.first_due,
    pg_temp.place((SELECT string_agg(DISTINCT ci.cidade, ' | ' ORDER BY ci.cidade)
                   FROM admcore_clientecontrato k JOIN admcore_pop po ON po.id = k.pop_id
                   JOIN admcore_cidade ci ON ci.codigo = po.codigo::text
                   WHERE k.cliente_id = c.id), 'Sem cidade'),
    pg_temp.place((SELECT max(po.cidade) FROM admcore_clientecontrato k JOIN admcore_pop po ON po.id = k.pop_id
                   WHERE k.cliente_id = c.id), 'Sem pop'),
    pg_temp.place(e.bairro, 'Sem bairro'),
    pg_temp.instant((SELECT min(k.data_cadastro) FROM admcore_clientecontrato k WHERE k.cliente_id = c.id)),
    pg_temp.instant(d.created))), '[]')
FROM due d
LEFT JOIN admcore_cliente c ON c.id = d.cliente_id
LEFT JOIN admcore_pessoa p ON p.id = c.pessoa_id
LEFT JOIN admcore_endereco e ON e.id = c.endereco_id;
SQL
}

# store_rows: every row of tarvoClientes, the same columns as billing_rows,
# then tarvoIdentification and timestamp; times in microseconds.
store_rows() {
  zs_store_sql "SELECT idCliente, razaoSocial, cpfCnpj, valorDivida, titulosDivida, contatoCliente,
      cast(primeiroVencimento AS long), diasAtraso, cidade, pop, bairro, cast(dataCadastro AS long),
      cast(dataCriacaoTitulo AS long), tarvoIdentification, cast(timestamp AS long) FROM tarvoClientes" \
    | jq -ce '.dataset // error(.error)' || fail "store: the rows could not be read"
}

# store_run_as_billed WHAT [ID...]: the rows of the last run (its instant in
# the column timestamp, between STORE_T0 and STORE_T1) are the billing rows,
# one per client (the clients ID... left out), column for column; each
# carries the installation and the run's one instant; a client without a
# registration date has the moment of its ingestion as its designated time
# (after the run's instant).
store_run_as_billed() {
  local what=$1 problems
  shift
  zs_store_settled
  problems=$(jq -rn --argjson billed "$(billing_rows "$STORE_DB")" --argjson stored "$(store_rows)" \
    --argjson t0 "$STORE_T0" --argjson t1 "$STORE_T1" --arg host "$STORE_HOST" \
    --argjson left_out "$(printf '%s\n' "$@" | jq -sc 'map(select(. != null))')" '
    ["idCliente", "razaoSocial", "cpfCnpj", "valorDivida", "titulosDivida", "contatoCliente",
     "primeiroVencimento", "diasAtraso", "cidade", "pop", "bairro", "dataCadastro",
     "dataCriacaoTitulo"] as $names
    | [$billed[] | select(.[0] as $id | $left_out | index($id) | not)] as $billed
    | [$stored[] | select(.[14] >= $t0 and .[14] <= $t1)] as $run
    | ($run | map(.[14]) | unique) as $instants
    | (if ($instants | length) > 1 then "the run\u0027s rows carry \($instants | length) instants" else empty end),
      (if ($run | length) != ($billed | length) then "\($run | length) rows for \($billed | length) clients" else empty end),
      ($billed[] as $b | [$run[] | select(.[0] == $b[0])] as $m
       | if ($m | length) != 1 then "client \($b[0]): \($m | length) rows"
         else $m[0] as $s
         | (range(0; 13) | select(. != 11 or $b[11] != null) | select($s[.] != $b[.])
            | "client \($b[0]): \($names[.]) is \($s[.] | tojson), billing has \($b[.] | tojson)"),
           (if $b[11] == null and ($s[11] < $s[14] or $s[11] > $t1)
            then "client \($b[0]): designated time \($s[11]) is not its ingestion (run \($s[14])..\($t1))" else empty end),
           (if $s[13] != $host then "client \($b[0]): installation \($s[13] | tojson)" else empty end)
         end)')
  [ -z "$problems" ] || fail "store, $what: $problems"
}

# --- The section --------------------------------------------------------------------

store_section() {
  local t0=$SECONDS sink=$ZS_STORE_DIR before columns txn rows dated undated read_only
  # A server that refuses the creation statement, for the end of the section:
  # started now, while the rest goes on.
  zs_store_launch http.security.readonly=true
  read_only=$ZS_STORE_LAUNCHED
  STORE_DB=tarvo_store_${ZS_NAME//[^a-z0-9]/_}_$$
  zs_sql "$ZS_PGDATABASE" -c "CREATE DATABASE $STORE_DB ENCODING 'UTF8' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0" >/dev/null
  zs_on_exit zs_sql "$ZS_PGDATABASE" -c "DROP DATABASE IF EXISTS $STORE_DB WITH (FORCE)"
  zs_sql "$STORE_DB" -f "$FIXTURES/billing_schema.sql" -f "$FIXTURES/test_billing.sql" >/dev/null
  # A negative id, as an import from an older system leaves them.
  zs_sql "$STORE_DB" >/dev/null <<'SQL'
INSERT INTO admcore_pessoa (id, nome, cpfcnpj) VALUES (-40, 'Cliente Importado', '444.555.666-77');
INSERT INTO admcore_cliente (id, pessoa_id, endereco_id) VALUES (-40, -40, 1);
INSERT INTO admcore_clientecontrato (id, cliente_id, pop_id, cobranca_id, data_cadastro) VALUES
    (-40, -40, 2, NULL, '2015-08-20 14:00:00');
INSERT INTO financeiro_titulo (id, cliente_id, cobranca_id, valor, status, data_vencimento, data_documento) VALUES
    (-40001, -40, NULL, 40.40, 1, '2024-04-04', '2024-03-04 00:00:00');
SQL
  read -r dated undated < <(jq -r '[map(select(.[11] != null)), map(select(.[11] == null))] | map(length) | join(" ")' \
    <<<"$(billing_rows "$STORE_DB")")
  note "store: the private billing copy $STORE_DB has $dated clients with a registration date, $undated without"

  # The table absent: created, with its columns, designated timestamp,
  # partitions, log and upsert keys; the run says nothing of the store.
  zs_store_sql "SHOW COLUMNS FROM tarvoClientes" | jq -e '.error | test("table does not exist")' >/dev/null \
    || fail "store: tarvoClientes already exists on a new server"
  store_run created
  store_expect created 0 '^OK$' ''
  zs_store_settled
  columns=$(store_columns)
  [ "$columns" = "$STORE_COLUMNS" ] || fail "store: the table as created: $(diff <(echo "$STORE_COLUMNS") <(echo "$columns"))"
  [ "$(zs_store_sql "SELECT designatedTimestamp, partitionBy, walEnabled, dedup FROM tables() WHERE table_name = 'tarvoClientes'" \
    | jq -c '.dataset')" = '[["dataCadastro","WEEK",true,true]]' ] || fail "store: the table's options as created"
  store_run_as_billed "first run"
  note "store: table created with its 15 columns, designated timestamp, WEEK partitions, log and upsert keys;" \
    "$((dated + undated)) rows as billed (${STORE_MS} ms)"

  # An amount changes: one row still for each client with a registration
  # date, now with the new amount; the others add a row each run.
  zs_sql "$STORE_DB" -c "UPDATE financeiro_titulo SET valor = 250.25 WHERE id = 1001" >/dev/null
  store_run amount
  store_expect amount 0 '^OK$' ''
  store_run_as_billed "after the amount changed"
  rows=$(store_count "true")
  [ "$rows" -eq $((dated + 2 * undated)) ] || fail "store: $rows rows after two runs, expected $dated + 2 x $undated"
  [ "$(store_count "idCliente = 1")" -eq 1 ] || fail "store: client 1 has more than its one row"
  [ "$(store_count "dataCadastro < timestamp")" -eq "$dated" ] \
    || fail "store: dataCadastro < timestamp does not pick the $dated clients with a registration date"
  note "store: after an amount changed, one row for each of $dated clients with a registration date, the new" \
    "amount in it; the $undated clients without one have a row per run ($((2 * undated)) after two runs)"

  # A client registered before 1970: the store refuses its row (as a
  # designated timestamp), and only its row; not waited out for the ingestion
  # client's 10 s of retries.
  zs_sql "$STORE_DB" >/dev/null <<'SQL'
INSERT INTO admcore_pessoa (id, nome, cpfcnpj) VALUES (70, 'Cliente Desde 1965', '070.070.070-70');
INSERT INTO admcore_cliente (id, pessoa_id, endereco_id) VALUES (70, 70, NULL);
INSERT INTO admcore_clientecontrato (id, cliente_id, pop_id, cobranca_id, data_cadastro) VALUES
    (70, 70, 1, NULL, '1965-03-01 09:00:00');
INSERT INTO financeiro_titulo (id, cliente_id, cobranca_id, valor, status, data_vencimento, data_documento) VALUES
    (70001, 70, NULL, 70.00, 1, '2024-07-07', NULL);
SQL
  store_run before_1970
  store_expect before_1970 0 '^OK$' \
    '^Erro: o QuestDB recusou a linha do cliente 70: .*designated timestamp before 1970-01-01 is not allowed'
  [ "$STORE_MS" -lt 8000 ] || fail "store: the refused row took ${STORE_MS} ms: retried as if the store were down"
  store_run_as_billed "with a client registered in 1965" 70
  [ "$(store_count "idCliente = 70")" -eq 0 ] || fail "store: client 70's row is in the table"
  zs_sql "$STORE_DB" -c "DELETE FROM financeiro_titulo WHERE cliente_id = 70" >/dev/null
  note "store: a client registered in 1965 refused alone, every other row stored (${STORE_MS} ms)"

  # A table one column short: the notice, the missing column added, the 14
  # refused statements change nothing (two commits: the column and the rows).
  zs_store_sql "DROP TABLE tarvoClientes" | jq -e '.ddl == "OK"' >/dev/null || fail "store: DROP TABLE"
  zs_store_sql "CREATE TABLE tarvoClientes (idCliente INT,
      razaoSocial SYMBOL capacity 1048576 CACHE index capacity 256, cpfCnpj SYMBOL capacity 1048576 CACHE,
      valorDivida DOUBLE, titulosDivida INT, primeiroVencimento TIMESTAMP, diasAtraso INT,
      cidade SYMBOL capacity 512 CACHE, pop SYMBOL capacity 512 CACHE, bairro SYMBOL capacity 2048 CACHE,
      dataCadastro TIMESTAMP, dataCriacaoTitulo TIMESTAMP, tarvoIdentification SYMBOL capacity 8 CACHE,
      timestamp TIMESTAMP) timestamp (dataCadastro) PARTITION BY WEEK WAL DEDUP UPSERT KEYS (idCliente, dataCadastro)" \
    | jq -e '.ddl == "OK"' >/dev/null || fail "store: could not make a table of 14 columns"
  zs_store_settled
  txn=$(store_txn)
  store_run short
  store_expect short 0 $'^\e\\[0;93mO QuestDB se encontra com a tabela desatualizada, atualizando tabela!\e\\[0;0m$\n^OK$' ''
  store_run_as_billed "in the table one column short"
  columns=$(store_columns)
  # The added column goes last.
  [ "$columns" = "$(grep -v '^contatoCliente ' <<<"$STORE_COLUMNS"; grep '^contatoCliente ' <<<"$STORE_COLUMNS")" ] \
    || fail "store: the table one column short, after the run: $columns"
  [ "$(store_txn)" -eq $((txn + 2)) ] || fail "store: $(($(store_txn) - txn)) commits for one column and the rows, expected 2"
  note "store: a table one column short got its column; the other 14 statements refused, nothing else changed"

  # Fifteen columns: nothing but the rows (one commit), with the operator's
  # credentials (here the same pair, from a file).
  printf 'sentinelKQ\n' >"$TMP/store.password"
  before=$(store_columns)
  txn=$(store_txn)
  store_run complete QUESTDB_USER=korviadmin QUESTDB_PASSWORD_FILE="$TMP/store.password"
  store_expect complete 0 '^OK$' ''
  store_run_as_billed "in the complete table"
  [ "$(store_columns)" = "$before" ] || fail "store: the complete table changed: $(store_columns)"
  [ "$(store_txn)" -eq $((txn + 1)) ] || fail "store: $(($(store_txn) - txn)) commits for the rows alone, expected 1"

  # Wrong credentials: the server's 401 is plain text; the creation
  # statement's reply is no JSON, and that ends the run; nothing written.
  printf 'errada\n' >"$TMP/store.wrong_password"
  store_run wrong_password QUESTDB_USER=korviadmin QUESTDB_PASSWORD_FILE="$TMP/store.wrong_password"
  store_expect wrong_password 1 '' \
    "^Falha na execução: http://${ZS_STORE_IP//./\\.}:9000/exec answered HTTP 401 text/plain: Unauthorized\$"
  [ "$(store_txn)" -eq $((txn + 1)) ] || fail "store: a run with the wrong password changed the table"
  note "store: a complete table left as it was; the wrong password refused ($STORE_ERR)"

  # A server that refuses the creation statement: one line with its first
  # words and the server's reason; the rows are still tried, and refused with
  # 421 (the server words it with or without a parse prefix, request by
  # request).
  zs_store_ready "$read_only"
  store_run refused_creation
  store_expect refused_creation 0 \
    $'^Error: CREATE TABLE \'tarvoClientes\' \\(\\.\\.\\.\\): Could not create table, Write permission denied$\n^OK$' \
    '^Erro: Could not flush buffer: (.*:)?this instance cannot receive writes \[.*code: not accepting writes'
  zs_store_sql "SHOW COLUMNS FROM tarvoClientes" | jq -e '.error | test("table does not exist")' >/dev/null \
    || fail "store: a table appeared on the server that refuses writes"
  note "store: a refused creation said: $(head -n 1 "$TMP/store.refused_creation.out")"

  # The store down: each SQL request fails and says so, the rows are retried
  # for the ingestion client's 10 s and reported lost; the run ends with OK.
  zs_store_stop
  local down="Failed to connect to ${ZS_STORE_IP//./\\.} port 9000"
  store_run down
  store_expect down 0 "^Error: $down"$'\n'"^Error: $down"$'\n^OK$' \
    "^Erro: Could not flush buffer: http://${ZS_STORE_IP//./\\.}:9000/write: $down"
  note "store: down, reported and ended with OK in ${STORE_MS} ms"

  # Back to the stack's store, its table gone, as the other runs expect it.
  zs_store_use "$sink"
  zs_store_sql "DROP TABLE tarvoClientes" | jq -e '.ddl == "OK"' >/dev/null || fail "store: DROP TABLE"
  note "store: section done in $((SECONDS - t0))s"
}
