// Protocol compilation: turns one protocol declaration into a network of
// typed structural processes (step filters, barriers, projections, copies,
// merges, maps) that lets the envelope of step i through only after the step
// it waits for has produced its done token, with `unit` tokens sequencing
// the rounds. The network is a fragment of local bindings, channels and
// spawns with a few boundary channels, which the session wire lowering
// connects to a session wire's alias ports and channels.
//
// A round is admitted by a gate: a barrier joins the round's starting token
// with a token on the seeded `gate` channel, so the first round is admitted
// by the first trigger and every later one only after the round before it
// has finished. A flat choice runs its branches as linear rounds behind one
// such gate; each admitted round takes the next entry envelope, which starts
// its branch and gives the round's label. Pure functions; any thread may call
// them.
#pragma once

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "lib/language/lowering.h"
#include "lib/language/session_contract.h"
#include "lib/language/syntax.h"
#include "lib/language/validation.h"

namespace language::protocol_compile {

using lowering::Desugar_error;

// One receive step of the network: where its payload leaves and where its
// done token leaves.
struct Recv_wrapper_source {
  // The branch of a choice the step belongs to; none in a linear protocol.
  std::optional<std::string> label{};
  syntax::Type_expr_ptr payload{};
  int index = 0;
  std::string payload_channel{};
  std::string done_channel{};
};

// One step of a protocol as the compiler walked it from the session type.
struct Walked_step {
  bool send = true;
  syntax::Type_expr_ptr payload{};
  int index = 0;
};

// A linear round walked from the session type.
struct Walked_round {
  std::vector<Walked_step> steps{};
  bool looping = false;
};

// One branch of a compiled flat choice.
struct Compiled_branch {
  std::string label{};
  Walked_round round{};
  // The type of the value that selects the branch: its first send's payload,
  // or unit when the branch does not start by sending.
  syntax::Type_expr_ptr entry{};
  // The index of the branch's first step when that step sends.
  std::optional<int> send_step{};
  // The envelope type of the branch's entry route.
  syntax::Type_expr_ptr route{};
};

// The compiled protocol.
struct Compiled_protocol {
  // Local bindings, channels, spawns and seeded channels; no wiring and no
  // session wires.
  syntax::Sluice_body network{};
  // The network's output: the payloads released by the send steps, in
  // protocol order. Its element type is the send payload type, or the Sum
  // of the distinct ones.
  std::string ctrl_in{};
  // The network's input: the envelope stream (this endpoint's sends and the
  // peer's tagged messages). Its element type is the carrier.
  std::string ctrl_out{};
  // The channel on which a choice network receives routed envelopes.
  std::optional<std::string> choice_ingress{};
  // A choice network's label stream: the label of each round, in the order
  // the rounds run (a `string` channel).
  std::optional<std::string> choice_labels{};
  // The channel on which the round shell takes its starting tokens.
  std::string trigger{};
  // A `unit` token each time a round completes (never for a looping round).
  std::string done{};
  // The endpoint interface plan, for a protocol inside the implemented
  // fragment (distinct public port keys).
  std::optional<session_contract::Endpoint_interface_plan> plan{};
  // Per receive step, in step order (branch order, then step order, in a
  // choice).
  std::vector<Recv_wrapper_source> recv_sources{};
  // The element types of the boundary channels.
  syntax::Type_expr_ptr carrier{};
  syntax::Type_expr_ptr ctrl_in_type{};
  // The walked steps of a linear protocol.
  Walked_round round{};
  // The branches of a flat choice, in source order; empty for a linear one.
  std::vector<Compiled_branch> branches{};
};

// Compiles one protocol; used_names are the names the caller already uses,
// and every generated name avoids them ("__%s%d"). The names of done,
// ctrl_out and ctrl_in are drawn first, in this order. Throws Desugar_error
// with a message starting with the protocol's name: a choice nested below
// the top ("%s: nested choice not yet supported (requires path-based
// addressing)"), a message type that cannot travel in a session, a choice
// that cannot be compiled, and the consistency checks between the verified
// core's views and the session type.
Compiled_protocol compile_protocol(const syntax::Protocol_decl& protocol,
                                   const validation::Type_env& env,
                                   const std::unordered_set<std::string>& used_names);

// The steps of a linear session type in order, and whether it ends in
// `loop`; nothing for a session type that starts with a choice. Throws
// Desugar_error "%s: nested choice not yet supported (requires path-based
// addressing)" (name) for a choice met after a step.
std::optional<Walked_round> walk_linear(const std::string& name,
                                        const syntax::Session_type_ptr& session);

// The endpoint interface plan of a linear session type, from the verified core
// and checked against the walk of the session type; nothing outside the
// implemented fragment or for a choice. Throws Desugar_error when the core's
// plan differs from the walk ("%s: extracted interface ... drifted from the
// source session surface").
std::optional<session_contract::Endpoint_interface_plan> endpoint_interface_plan_of_session_type(
    const validation::Type_env& env, const std::string& name,
    const syntax::Session_type_ptr& session);

namespace internal {

// The verified core's readout of a linear round, each view absent when the
// core gives none.
struct Linear_readout {
  std::optional<std::vector<session_contract::Step>> steps{};
  std::optional<session_contract::Endpoint_interface_plan> plan{};
  std::optional<session_contract::Round_graph> graph{};
  std::optional<std::vector<session_contract::Target_cell>> cells{};
  // Whether the core offers the images of the round: the one the compiler
  // realises, and the gate of a terminating (looping) round with steps.
  bool current_image = false;
  bool shell_image = false;
  // Whether the compiler image is closed by its unit feedback loop.
  bool current_image_closed = false;
};
// The interface plan and where each step waits (nothing for the round's
// internal trigger, else the index of the step whose done token it waits
// for).
struct Linear_views {
  std::optional<session_contract::Endpoint_interface_plan> plan{};
  std::vector<std::optional<int>> waits{};
};
// The readout checked against the walked round: the step spine, the
// interface plan, the round graph (steps, families, route keys, barrier
// plan), the target cells and the images. Throws Desugar_error "<name>: ..." at the first
// difference; an absent plan fails only for a round inside the implemented
// fragment (outside it the round has no plan and waits serially).
Linear_views check_linear_readout(const validation::Type_env& env, const std::string& name,
                                  const Walked_round& round, const Linear_readout& readout);

// The recv wrapper sources of a round against the receive family the core
// reads out for it ("%s: recv wrapper projection missing payload source for
// step %d", "%s: recv wrapper projection drifted from the recv family
// readout"); in a choice, label names the branch and the message starts
// with "choice".
void check_recv_projection(const validation::Type_env& env, const std::string& name,
                           const std::vector<session_contract::Payload_pair>& recv_family,
                           const std::vector<Recv_wrapper_source>& sources,
                           const std::optional<std::string>& label = std::nullopt);

// The checks of a choice against the verified core's views; each throws
// Desugar_error "<name>: ..." at the first difference. The choice graph,
// public contract and wrapper view against the walked branches of out (for
// every choice; an absent graph fails only when every branch is inside the
// implemented fragment):
void check_choice_views(const validation::Type_env& env, const std::string& name,
                        const Compiled_protocol& out,
                        const std::optional<session_contract::Choice_graph>& graph,
                        const std::optional<session_contract::Choice_public_contract>& contract,
                        const std::optional<session_contract::Choice_wrapper_view>& wrapper);
// The receive payload outputs of a choice's image, in order, against the
// recv wrapper sources of out ("%s: choice recv wrapper projection drifted
// from the choice output boundary").
void check_choice_recv_order(const std::string& name, const Compiled_protocol& out,
                             const session_core::Morphism_image& image);
// For a choice compiled from the core's morphism image, the core's
// image summary against the walked branches of out (parent trigger
// discarded, self-trigger labels in branch order, send contributors, send
// aggregate, receive blocks, done routing):
void check_choice_image_summary(const validation::Type_env& env, const std::string& name,
                                const Compiled_protocol& out,
                                const session_contract::Choice_compiler_image_summary& summary);
// The image's boundary against the compiled one: the carrier and the
// trigger in; the send aggregate (when a branch sends), one payload per
// receive step and one done token out.
void check_choice_image_boundary(const validation::Type_env& env, const std::string& name,
                                 const Compiled_protocol& out,
                                 const session_core::Morphism_image& image);

}  // namespace internal

// The carrier of the given types: sorted structurally and deduplicated; one
// type is itself, several are their Sum.
syntax::Type_expr_ptr carrier_of(std::vector<syntax::Type_expr_ptr> types);

// The merge result type: a when a and b are equal (type_eq), else the Sum of
// the variants of both, flattened, duplicates dropped, in order.
syntax::Type_expr_ptr merge_result_type(const validation::Type_env& env,
                                        const syntax::Type_expr_ptr& a,
                                        const syntax::Type_expr_ptr& b);

// The typed structural bindings, channels and spawns of a network or wrapper
// under construction, with the generator that names them. Used by the
// compiler and by the session wire lowering.
class Fragment_builder {
 public:
  // fresh and env must outlive the builder.
  Fragment_builder(lowering::Fresh& fresh, const validation::Type_env& env)
      : fresh_(fresh), env_(env) {}

  // A fresh name from the generator.
  std::string name(std::string_view prefix);
  // Declares a channel of element type t.
  void channel(const std::string& name, const syntax::Type_expr_ptr& t, bool seeded = false);
  // A fresh channel of element type t.
  std::string new_channel(std::string_view prefix, const syntax::Type_expr_ptr& t);
  // Adds `name : in -> out = impl` (in and out are port types, streams
  // included) and spawns it on args (inputs, then outputs).
  void process(const std::string& name, syntax::Type_expr_ptr in, syntax::Type_expr_ptr out,
               syntax::Impl impl, const std::vector<std::string>& args);
  // `__<prefix>N : !T -> !T = id` spawned (input, output).
  void id(std::string_view prefix, const syntax::Type_expr_ptr& t, const std::string& input,
          const std::string& output);
  // `__<prefix>N : !T -> !(T, T) = copy` spawned (input, out0, out1).
  void copy(std::string_view prefix, const syntax::Type_expr_ptr& t, const std::string& input,
            const std::string& out0, const std::string& out1);
  // `__<prefix>N : !In -> !Out = map(e)` spawned (input, output).
  void map(std::string_view prefix, const syntax::Type_expr_ptr& in,
           const syntax::Type_expr_ptr& out, syntax::Expr_ptr e, const std::string& input,
           const std::string& output);
  // input copied to every output by a left-deep chain of copies (bindings
  // drawn with copy_prefix, intermediate channels with channel_prefix); one
  // output is reached through one id (drawn with id_prefix).
  void copy_tree(std::string_view id_prefix, std::string_view copy_prefix,
                 std::string_view channel_prefix, const syntax::Type_expr_ptr& t,
                 const std::string& input, const std::vector<std::string>& outputs);
  // The (channel, type) leaves merged in order into output by binary
  // processes of the given kind (bindings drawn with merge_prefix,
  // intermediate channels with channel_prefix, typed by the merge result
  // type); one leaf reaches output through one id. The last merge is typed
  // with output_type.
  void merge_tree(std::string_view id_prefix, std::string_view merge_prefix,
                  std::string_view channel_prefix, syntax::Structural kind,
                  const std::vector<std::pair<std::string, syntax::Type_expr_ptr>>& leaves,
                  const std::string& output, const syntax::Type_expr_ptr& output_type);

  // Realises image between inputs and outputs (one channel per boundary
  // wire) with this builder's generator, and adds what it emits. Throws
  // Desugar_error: error_prefix followed by the interpreter's message, or
  // seeded_error when the image would seed channels.
  void emit_image(const session_core::Morphism_image& image,
                  const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                  const std::string& error_prefix, const std::string& seeded_error);

  std::vector<syntax::Binding> bindings{};
  std::vector<syntax::Channel_decl> channels{};
  std::vector<syntax::Spawn_stmt> spawns{};
  std::vector<std::string> seeded{};

 private:
  lowering::Fresh& fresh_;
  const validation::Type_env& env_;
};

}  // namespace language::protocol_compile
