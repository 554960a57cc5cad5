#pragma once

#include <array>
#include <string_view>

namespace timeseries {

/// The store's table, one row per client.
inline constexpr std::string_view k_store_table = "tarvoClientes";

/// One column of the store's table tarvoClientes.
struct StoreColumn {
  std::string_view name;
  /// Its type as the creation statement declares it.
  std::string_view type;
  /// Its type as ALTER TABLE adds it, where that has always differed.
  std::string_view added_type = {};

  /// The type ALTER TABLE tarvoClientes ADD COLUMN writes after the name.
  constexpr std::string_view type_when_added() const {
    return added_type.empty() ? type : added_type;
  }
};

/// The columns of tarvoClientes in the creation statement's order: the
/// fourteen a client's row fills, tarvoIdentification last, then the run's
/// own timestamp.
inline constexpr std::array<StoreColumn, 15> k_store_columns{{
    {"idCliente", "INT"},
    {"razaoSocial", "SYMBOL capacity 1048576 CACHE index capacity 256"},
    {"cpfCnpj", "SYMBOL capacity 1048576 CACHE"},
    {"valorDivida", "DOUBLE"},
    {"titulosDivida", "INT"},
    // Added without CACHE ever since the table could be brought up to date;
    // the statement's bytes stay as the store has always received them.
    {"contatoCliente",
     "SYMBOL capacity 1048576 CACHE",
     "SYMBOL capacity 1048576"},
    {"primeiroVencimento", "TIMESTAMP"},
    {"diasAtraso", "INT"},
    {"cidade", "SYMBOL capacity 512 CACHE"},
    {"pop", "SYMBOL capacity 512 CACHE"},
    {"bairro", "SYMBOL capacity 2048 CACHE"},
    {"dataCadastro", "TIMESTAMP"},
    {"dataCriacaoTitulo", "TIMESTAMP"},
    {"tarvoIdentification", "SYMBOL capacity 8 CACHE"},
    {"timestamp", "TIMESTAMP"},
}};

} // namespace timeseries
