/*
 * Holds the two statement texts sent to the billing server and the helper that builds the
 * open-titles LIKE pattern. The overdue-clients text first groups titles with status 1 and a due
 * date before today by client in a subquery. It then left-joins client, person, contact, contract,
 * POP, city and address tables, folding the many-valued columns with STRING_AGG, MAX or MIN so
 * that each client yields one row. Titles with a null cliente_id fall into a single group, so that
 * row's id is null. Its column order is the one add_overdue_row reads by position.
 */
#include "billing/statements.h"

namespace billing {

// The texts belong to the billing system's schema and reach the server byte
// for byte, blanks and line breaks included, so that statement logs and
// plan caches on the billing side see the same text on every run.
const std::string_view OVERDUE_CLIENTS_SQL =
    "\n"
    "    SELECT\n"
    "        financeiro_titulo.cliente_id AS idCliente,\n"
    "        admcore_pessoa.nome AS razaoSocial,\n"
    "        admcore_pessoa.cpfcnpj AS cpjCnpj,\n"
    "        financeiro_titulo.titulos_aberto AS titulosAtraso,\n"
    "        financeiro_titulo.valor_aberto AS valorAtraso,\n"
    "        STRING_AGG(DISTINCT admcore_contato.contato, ' | ' ORDER BY "
    "admcore_contato.contato) AS contatoCliente,\n"
    "        financeiro_titulo.primeiro_vencimento,\n"
    "        (CURRENT_DATE - financeiro_titulo.primeiro_vencimento) AS "
    "dias_em_atraso,\n"
    "        STRING_AGG(DISTINCT admcore_cidade.cidade, ' | ' ORDER BY "
    "admcore_cidade.cidade) AS cidadeContrato,\n"
    "        MAX(admcore_pop.cidade) AS pop,\n"
    "        MAX(admcore_endereco.bairro) AS bairro,\n"
    "        CAST(MIN(admcore_clientecontrato.data_cadastro) AS timestamp) AS "
    "dataCadastro,\n"
    "        CAST(MIN(financeiro_titulo.data_documento) AS timestamp) AS "
    "dataCriacaoTitulo\n"
    "    FROM (\n"
    "        SELECT\n"
    "            cliente_id,\n"
    "            COUNT(valor) AS titulos_aberto,\n"
    "            CAST(SUM(valor) AS FLOAT) AS valor_aberto,\n"
    "            MIN(data_vencimento) AS primeiro_vencimento,\n"
    "            MIN(data_documento) AS data_documento\n"
    "        FROM\n"
    "            financeiro_titulo\n"
    "        WHERE\n"
    "            status = 1 AND\n"
    "            data_vencimento < CURRENT_DATE\n"
    "        GROUP BY\n"
    "            cliente_id\n"
    "    ) financeiro_titulo\n"
    "    LEFT OUTER JOIN \n"
    "        admcore_cliente ON financeiro_titulo.cliente_id = "
    "admcore_cliente.id\n"
    "    LEFT OUTER JOIN \n"
    "        admcore_pessoa ON admcore_cliente.pessoa_id = admcore_pessoa.id\n"
    "    LEFT OUTER JOIN \n"
    "        admcore_clientecontato ON admcore_cliente.id = "
    "admcore_clientecontato.cliente_id \n"
    "    LEFT OUTER JOIN \n"
    "        admcore_contato ON admcore_clientecontato.contato_id = "
    "admcore_contato.id\n"
    "    LEFT OUTER JOIN \n"
    "        admcore_clientecontrato ON admcore_cliente.id = "
    "admcore_clientecontrato.cliente_id\n"
    "    LEFT JOIN \n"
    "        admcore_pop ON admcore_clientecontrato.pop_id = admcore_pop.id\n"
    "    LEFT JOIN \n"
    "        admcore_cidade ON admcore_pop.codigo::text = "
    "admcore_cidade.codigo\n"
    "    LEFT JOIN \n"
    "        admcore_endereco ON admcore_endereco.id = "
    "admcore_cliente.endereco_id\n"
    "    GROUP BY\n"
    "        financeiro_titulo.cliente_id,\n"
    "        admcore_pessoa.nome,\n"
    "        admcore_pessoa.cpfcnpj,\n"
    "        financeiro_titulo.titulos_aberto,\n"
    "        financeiro_titulo.valor_aberto,\n"
    "        financeiro_titulo.primeiro_vencimento\n"
    "    ";

// The POP filter is the parameter $1, a whole LIKE pattern, so a quote in
// pop_id is just a character.
const std::string_view OPEN_TITLES_SQL =
    "\n"
    "    SELECT\n"
    "        COUNT(valor) AS titulos_aberto,\n"
    "        CAST(SUM(valor) AS FLOAT) AS valor_aberto\n"
    "    FROM\n"
    "        financeiro_titulo\n"
    "    LEFT JOIN \n"
    "        financeiro_cobranca on financeiro_titulo.cobranca_id = "
    "financeiro_cobranca.id\n"
    "    LEFT JOIN \n"
    "        admcore_clientecontrato on financeiro_cobranca.id = "
    "admcore_clientecontrato.cobranca_id\n"
    "    WHERE\n"
    "        (financeiro_titulo.status = 1 OR financeiro_titulo.status = 4) "
    "and\n"
    "        financeiro_titulo.data_vencimento >= CURRENT_DATE and\n"
    "        admcore_clientecontrato.pop_id::text LIKE $1\n"
    "        ";

// The pattern is built by plain concatenation with no escaping. For example, pop_id "12" gives
// "%12%", which matches any POP id whose text contains 12, such as 12 or 120. An empty pop_id
// gives "%%", which matches every non-null POP id. Contracts without a POP, or titles without a
// contract, give a null comparison under LIKE and are left out of the count.
std::string open_titles_pattern(std::string_view pop_id) {
  std::string pattern = "%";
  pattern += pop_id;
  pattern += "%";
  return pattern;
}

} // namespace billing
