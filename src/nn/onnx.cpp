/*
 * Reads the protobuf bytes of an ONNX model into plain structs that own their data. parse_model
 * walks the outer message and hands nested byte ranges down to parse_graph, then to parse_node,
 * parse_tensor and parse_value_info, each running its own WireReader over its range. Fields are
 * told apart by number, may come in any order, and are passed over when no branch handles them.
 * The first error ends the parse and travels up unchanged through ZIB_TRY. Checks that need
 * several fields wait until the loop has ended.
 */
#include "nn/onnx.h"

#include <cstring>

#include <fmt/format.h>

#include "nn/wire.h"

namespace zib::nn {

namespace {

// Expands to a declaration followed by an if, so it needs a braced scope and a name not yet used
// there. `var` is the Result itself; the value is reached with *var or var->.
#define ZIB_TRY(var, expr) \
  auto var = (expr);       \
  if (!var) return fail(std::move(var).error())

Error bad(std::string_view what) {
  return Error::invalid(fmt::format("malformed model: {}", what));
}

Result<void> expect(const WireField& f, WireType t, std::string_view what) {
  if (f.type != t) return fail(bad(fmt::format("{} has the wrong wire type", what)));
  return {};
}

// A repeated scalar field that may come packed (one bytes field) or one value per field.
template <class T>
Result<void> read_repeated(const WireField& f, std::vector<T>& out, std::string_view what) {
  // Floats and doubles have a fixed width on the wire and every other T is a varint, which decides
  // both the packed and the single form.
  constexpr bool fixed32 = std::is_same_v<T, float>;
  constexpr bool fixed64 = std::is_same_v<T, double>;
  if (f.type == WireType::bytes) {
    if constexpr (fixed32 || fixed64) {
      constexpr std::size_t w = sizeof(T);
      // A packed run must be whole elements: 10 bytes of floats leave a remainder of 2 and are
      // refused.
      if (f.bytes.size() % w) return fail(bad(fmt::format("{} is cut short", what)));
      // Appends after what is already there, because one repeated field may be split over several
      // records, packed and single ones mixed.
      std::size_t n = f.bytes.size() / w, old = out.size();
      out.resize(old + n);
      std::memcpy(out.data() + old, f.bytes.data(), n * w);
      return {};
    } else {
      return for_each_packed_varint(f.bytes, [&](std::uint64_t v) {
        // Negative integers arrive as 64-bit two's complement, so a varint with all 64 bits set
        // becomes -1 here before it is narrowed to T.
        out.push_back(static_cast<T>(static_cast<std::int64_t>(v)));
      });
    }
  }
  if constexpr (fixed32) {
    ZIB_TRY(ok, expect(f, WireType::fixed32, what));
    float v;
    auto u = static_cast<std::uint32_t>(f.value);
    // Copies the bit pattern instead of converting the number: 0x3F800000 must become 1.0f, not
    // 1065353216.
    std::memcpy(&v, &u, 4);
    out.push_back(v);
  } else if constexpr (fixed64) {
    ZIB_TRY(ok, expect(f, WireType::fixed64, what));
    double v;
    std::memcpy(&v, &f.value, 8);
    out.push_back(v);
  } else {
    ZIB_TRY(ok, expect(f, WireType::varint, what));
    out.push_back(static_cast<T>(static_cast<std::int64_t>(f.value)));
  }
  return {};
}

Result<std::string> read_string(const WireField& f, std::string_view what) {
  ZIB_TRY(ok, expect(f, WireType::bytes, what));
  return std::string(f.bytes);
}

Result<std::int64_t> read_int(const WireField& f, std::string_view what) {
  ZIB_TRY(ok, expect(f, WireType::varint, what));
  return static_cast<std::int64_t>(f.value);
}

// Writes v into t, converting each value to t's element type. t must have room for v.size()
// elements; parse_tensor compares the counts before calling.
template <class T>
void store(Tensor& t, const std::vector<T>& v) {
  // The unnamed pointer argument only carries the element type U; its value is not used.
  visit_dtype(t.type(), [&]<class U>(U*) {
    U* p = t.data<U>();
    for (std::size_t i = 0; i < v.size(); ++i) p[i] = static_cast<U>(v[i]);
  });
}

// Descends from the value to its type, tensor type, shape and dimensions, one nested reader per
// level. Whatever is absent keeps its default, so a value without a tensor type comes back with
// DType::undefined.
Result<ValueInfo> parse_value_info(std::string_view bytes) {
  ValueInfo vi;
  WireReader r(bytes);
  while (!r.done()) {
    ZIB_TRY(f, r.next());
    if (f->number == 1) {
      ZIB_TRY(s, read_string(*f, "value name"));
      vi.name = std::move(*s);
    } else if (f->number == 2) {  // TypeProto
      ZIB_TRY(ok, expect(*f, WireType::bytes, "value type"));
      WireReader tr(f->bytes);
      while (!tr.done()) {
        ZIB_TRY(tf, tr.next());
        if (tf->number != 1) continue;  // only tensor types matter
        ZIB_TRY(ok2, expect(*tf, WireType::bytes, "tensor type"));
        WireReader ttr(tf->bytes);
        while (!ttr.done()) {
          ZIB_TRY(ttf, ttr.next());
          if (ttf->number == 1) {
            ZIB_TRY(e, read_int(*ttf, "element type"));
            vi.type = static_cast<DType>(*e);
          } else if (ttf->number == 2) {
            ZIB_TRY(ok3, expect(*ttf, WireType::bytes, "shape"));
            // Set even when no dimension follows, which keeps a scalar (shape present, no dims)
            // apart from a value whose shape is unknown.
            vi.has_shape = true;
            WireReader sr(ttf->bytes);
            while (!sr.done()) {
              ZIB_TRY(sf, sr.next());
              if (sf->number != 1) continue;
              ZIB_TRY(ok4, expect(*sf, WireType::bytes, "dimension"));
              Dim d;
              WireReader dr(sf->bytes);
              while (!dr.done()) {
                ZIB_TRY(df, dr.next());
                if (df->number == 1) {
                  ZIB_TRY(v, read_int(*df, "dimension value"));
                  d.value = *v;
                } else if (df->number == 2) {
                  ZIB_TRY(p, read_string(*df, "dimension name"));
                  d.param = std::move(*p);
                }
              }
              // A dimension with neither value nor name is still added, with value -1, so the rank
              // stays right.
              vi.dims.push_back(std::move(d));
            }
          }
        }
      }
    }
  }
  return vi;
}

// Each kind of value has its own field number and lands in its own member; `type` is stored as
// read and plays no part in choosing the member.
Result<Attribute> parse_attribute(std::string_view bytes) {
  Attribute a;
  WireReader r(bytes);
  while (!r.done()) {
    ZIB_TRY(f, r.next());
    switch (f->number) {
      case 1: {
        ZIB_TRY(s, read_string(*f, "attribute name"));
        a.name = std::move(*s);
        break;
      }
      case 2: {
        std::vector<float> v;
        ZIB_TRY(ok, read_repeated(*f, v, "float attribute"));
        // read_repeated also accepts the packed form, which could yield no value or several, so
        // exactly one is demanded.
        if (v.size() != 1) return fail(bad("float attribute"));
        a.f_value = v[0];
        break;
      }
      case 3: {
        ZIB_TRY(v, read_int(*f, "int attribute"));
        a.i_value = *v;
        break;
      }
      case 4: {
        ZIB_TRY(s, read_string(*f, "string attribute"));
        a.s_value = std::move(*s);
        break;
      }
      case 5: {
        ZIB_TRY(ok, expect(*f, WireType::bytes, "tensor attribute"));
        ZIB_TRY(t, parse_tensor(f->bytes));
        a.t_value = std::move(*t);
        break;
      }
      case 7: {
        ZIB_TRY(ok, read_repeated(*f, a.floats_value, "floats attribute"));
        break;
      }
      case 8: {
        ZIB_TRY(ok, read_repeated(*f, a.ints_value, "ints attribute"));
        break;
      }
      case 20: {
        ZIB_TRY(v, read_int(*f, "attribute type"));
        a.type = static_cast<Attribute::Type>(*v);
        break;
      }
      // A reference names an attribute of an enclosing function instead of holding a value, so
      // there is nothing to store.
      case 21:
        return fail(bad("attribute references are not supported"));
      default:
        break;
    }
  }
  return a;
}

Result<Node> parse_node(std::string_view bytes) {
  Node n;
  WireReader r(bytes);
  while (!r.done()) {
    ZIB_TRY(f, r.next());
    switch (f->number) {
      case 1: {
        ZIB_TRY(s, read_string(*f, "node input"));
        // Inputs are positional and ONNX writes an omitted optional one as an empty name; it is
        // kept so that later inputs do not shift.
        n.inputs.push_back(std::move(*s));
        break;
      }
      case 2: {
        ZIB_TRY(s, read_string(*f, "node output"));
        n.outputs.push_back(std::move(*s));
        break;
      }
      case 3: {
        ZIB_TRY(s, read_string(*f, "node name"));
        n.name = std::move(*s);
        break;
      }
      case 4: {
        ZIB_TRY(s, read_string(*f, "operator type"));
        n.op_type = std::move(*s);
        break;
      }
      case 5: {
        ZIB_TRY(ok, expect(*f, WireType::bytes, "attribute"));
        ZIB_TRY(a, parse_attribute(f->bytes));
        n.attributes.push_back(std::move(*a));
        break;
      }
      case 7: {
        ZIB_TRY(s, read_string(*f, "node domain"));
        n.domain = std::move(*s);
        break;
      }
      default:
        break;
    }
  }
  return n;
}

Result<Graph> parse_graph(std::string_view bytes) {
  Graph g;
  WireReader r(bytes);
  while (!r.done()) {
    ZIB_TRY(f, r.next());
    // These four numbers are the nested messages whose f->bytes the cases below parse, so their
    // wire type is checked once for all of them.
    if (f->number == 1 || f->number == 5 || f->number == 11 || f->number == 12) {
      ZIB_TRY(ok, expect(*f, WireType::bytes, "graph entry"));
    }
    switch (f->number) {
      case 1: {
        ZIB_TRY(n, parse_node(f->bytes));
        g.nodes.push_back(std::move(*n));
        break;
      }
      case 5: {
        Initializer init;
        // A Tensor is returned without its name, so the name comes back through the pointer.
        ZIB_TRY(t, parse_tensor(f->bytes, &init.name));
        init.value = std::move(*t);
        g.initializers.push_back(std::move(init));
        break;
      }
      case 11:
      case 12: {
        ZIB_TRY(vi, parse_value_info(f->bytes));
        (f->number == 11 ? g.inputs : g.outputs).push_back(std::move(*vi));
        break;
      }
      case 15:
        return fail(bad("sparse initialisers are not supported"));
      default:
        break;
    }
  }
  return g;
}

}  // namespace

// Returns the first match, or null if there is none. The pointer refers into `attributes` and is
// invalidated when that vector changes.
const Attribute* Node::attribute(std::string_view n) const {
  for (const auto& a : attributes)
    if (a.name == n) return &a;
  return nullptr;
}

std::int64_t Model::default_opset() const {
  for (const auto& o : opsets)
    if (o.domain.empty() || o.domain == "ai.onnx") return o.version;
  return 0;
}

// Gathers the fields first and builds the tensor after the loop, since the element type and dims
// may follow the data they describe.
Result<Tensor> parse_tensor(std::string_view bytes, std::string* name) {
  Shape dims;
  std::int32_t type = 0;
  std::vector<float> floats;
  std::vector<std::int64_t> ints;  // int32_data and int64_data
  std::vector<double> doubles;
  std::string_view raw;
  bool has_raw = false;
  WireReader r(bytes);
  while (!r.done()) {
    ZIB_TRY(f, r.next());
    switch (f->number) {
      case 1: {
        ZIB_TRY(ok, read_repeated(*f, dims, "tensor dims"));
        break;
      }
      case 2: {
        ZIB_TRY(v, read_int(*f, "tensor type"));
        type = static_cast<std::int32_t>(*v);
        break;
      }
      case 4: {
        ZIB_TRY(ok, read_repeated(*f, floats, "float data"));
        break;
      }
      case 5:
      case 7: {
        ZIB_TRY(ok, read_repeated(*f, ints, "integer data"));
        break;
      }
      case 6:
        return fail(Error::invalid("string tensors are not supported"));
      case 8: {
        ZIB_TRY(s, read_string(*f, "tensor name"));
        if (name) *name = std::move(*s);
        break;
      }
      case 9: {
        ZIB_TRY(ok, expect(*f, WireType::bytes, "raw data"));
        // Only a view into the input; the bytes are copied into the tensor before returning.
        raw = f->bytes;
        has_raw = true;
        break;
      }
      case 10: {
        ZIB_TRY(ok, read_repeated(*f, doubles, "double data"));
        break;
      }
      case 13:
        return fail(Error::invalid("tensors with external data are not supported"));
      case 14: {
        ZIB_TRY(v, read_int(*f, "data location"));
        // Location 0 means the data is inside this message, the same as leaving the field out.
        if (*v != 0) return fail(Error::invalid("tensors with external data are not supported"));
        break;
      }
      default:
        break;
    }
  }
  auto dt = static_cast<DType>(type);
  // Must come before the size checks below, which divide by dtype_size.
  if (dtype_size(dt) == 0)
    return fail(Error::invalid(fmt::format("tensor element type {} is not supported", type)));
  std::int64_t count = element_count(dims);
  if (count < 0) return fail(bad("tensor dimensions"));
  // Every element must be present in the bytes we were given, so a small file never
  // asks for a large allocation.
  std::size_t have =
      has_raw ? raw.size() / dtype_size(dt) : floats.size() + ints.size() + doubles.size();
  // The division above rounds down: 10 raw bytes of f32 count as 2 elements and would match shape
  // [2], yet the copy below writes all 10 bytes into room for 8.
  if (has_raw && raw.size() % dtype_size(dt)) return fail(bad("raw tensor data is cut short"));
  if (static_cast<std::uint64_t>(count) != have)
    return fail(bad(fmt::format("tensor holds {} values for shape {}", have, shape_text(dims))));
  // `have` adds up the three lists, so one float and one integer would pass as two values.
  // Allowing only the list that fits the type leaves a single list, which then fills the whole
  // tensor.
  bool is_float = dt == DType::f32, is_double = dt == DType::f64;
  if ((!floats.empty() && !is_float) || (!doubles.empty() && !is_double) ||
      (!ints.empty() && (is_float || is_double)))
    return fail(bad("tensor data does not match its element type"));
  Tensor t = Tensor::empty(dt, dims);
  if (has_raw) {
    if (count) std::memcpy(t.raw(), raw.data(), raw.size());
  } else if (!floats.empty()) {
    store(t, floats);
  } else if (!doubles.empty()) {
    store(t, doubles);
  } else {
    // Also reached by a tensor with no elements and no data, where there is nothing to write.
    store(t, ints);
  }
  return t;
}

Result<Model> parse_model(std::string_view bytes) {
  Model m;
  // Tells a model without a graph from one whose graph is empty.
  bool has_graph = false;
  WireReader r(bytes);
  while (!r.done()) {
    ZIB_TRY(f, r.next());
    if (f->number == 1) {
      ZIB_TRY(v, read_int(*f, "IR version"));
      m.ir_version = *v;
    } else if (f->number == 8) {
      ZIB_TRY(ok, expect(*f, WireType::bytes, "operator set"));
      // An entry that omits the domain keeps the empty string, which default_opset takes as the
      // default operator set.
      OpsetId id;
      WireReader orr(f->bytes);
      while (!orr.done()) {
        ZIB_TRY(of, orr.next());
        if (of->number == 1) {
          ZIB_TRY(s, read_string(*of, "operator set domain"));
          id.domain = std::move(*s);
        } else if (of->number == 2) {
          ZIB_TRY(v, read_int(*of, "operator set version"));
          id.version = *v;
        }
      }
      m.opsets.push_back(std::move(id));
    } else if (f->number == 7) {
      ZIB_TRY(ok, expect(*f, WireType::bytes, "graph"));
      ZIB_TRY(g, parse_graph(f->bytes));
      m.graph = std::move(*g);
      has_graph = true;
    }
  }
  if (!has_graph) return fail(bad("no graph"));
  // A file that never states its IR version still has 0 here and is refused too.
  if (m.ir_version < 3)
    return fail(bad(fmt::format("IR version {} is not supported", m.ir_version)));
  return m;
}

}  // namespace zib::nn
