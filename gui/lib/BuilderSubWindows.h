// The job builder's sub-windows: requirements, preferences, limits, checkpoint fields, nodes with
// the task geometry editor, the Orbis request, the consumable resources, and the class choices.
//
// Each sub-window is a dialogue shell over the builder, built on its routine's first call (made
// while the builder's button column is built) and afterwards managed and raised again. Rows are
// BuildField descriptors; their values reach the step through the setters of Builder.h (Return or
// the builder's commit), except the resources and the geometry, which store their composed text
// on Save. Everything runs on the interface's event thread.
#ifndef QM_GUI_BUILDERSUBWINDOWS_H
#define QM_GUI_BUILDERSUBWINDOWS_H

#include <X11/Intrinsic.h>

#include <string>
#include <vector>

#include "BuildFields.h"

extern BuildField Requirements_Fields[];
extern BuildField Preferences_Fields[];
extern BuildField Limits_Fields[];
extern BuildField Ckpt_Fields[];
extern BuildField Nodes_Fields[];
extern BuildField Orbis_Fields[];

// Self pointers of the rows (null until the row exists).
extern BuildField *BuildReqArchitecture, *BuildReqOpSys, *BuildReqDisk, *BuildReqMemory, *BuildReqLargeMemory,
    *BuildReqTotalMemory, *BuildReqMachine, *BuildReqFeature, *BuildReqPool, *BuildReqQM_Version,
    *BuildReqConnectivity, *BuildRequirement;
extern BuildField *BuildPrfArchitecture, *BuildPrfOpSys, *BuildPrfDisk, *BuildPrfMemory, *BuildPrfLargeMemory,
    *BuildPrfTotalMemory, *BuildPrfMachine, *BuildPrfFeature, *BuildPrfPool, *BuildPrfQM_Version,
    *BuildPrfConnectivity, *BuildPreference;
extern BuildField *BuildNodeModel, *BuildMinNodes, *BuildMaxNodes, *BuildTasksPerNode, *BuildTotalTasks,
    *BuildBlocking, *BuildBlockingEdit, *BuildTaskGeometry;
extern BuildField *BuildOBSelect, *BuildOBSize, *BuildOBShape, *BuildOBPartition, *BuildOBConnection,
    *BuildOBRotate;

// The sub-window shells (null until built) and the resources window's rows.
extern Widget requirements_window, preferences_window, limits_window, ckpt_window, nodes_window, orbis_window,
    resources_window, geometry_window;
extern std::vector<Widget> Resources_array;

// Window routines (the builder's buttons). The first call builds the window without showing it.
void Build_Requirements(Widget widget, XtPointer client_data, XtPointer call_data);
void Build_Preferences(Widget widget, XtPointer client_data, XtPointer call_data);
void Build_Limits(Widget widget, XtPointer client_data, XtPointer call_data);
void Build_Ckpt(Widget widget, XtPointer client_data, XtPointer call_data);
void Build_Nodes(Widget widget, XtPointer client_data, XtPointer call_data);
void Build_OB(Widget widget, XtPointer client_data, XtPointer call_data);
void Build_Resource_Requirements(Widget widget, XtPointer client_data, XtPointer call_data);
void Build_Save_Resources(Widget widget = nullptr, XtPointer client_data = nullptr, XtPointer call_data = nullptr);
void Build_Cancel_Resources(Widget widget = nullptr, XtPointer client_data = nullptr, XtPointer call_data = nullptr);

// Row setters: sensitivity of the dependent rows, then the step's setter.
void Build_NodeModel(int n);
void Build_Blocking(int n);
void Build_OB_Select(int n);

// The task geometry editor: "Set Geometry" asks for the number of nodes, set_geometry_nodes makes
// the window with one row per node, Save checks and stores the geometry.
void Build_Size_Geometry(Widget button, XtPointer client_data, XtPointer call_data);
void set_geometry_nodes(char* text, int);
void Build_Save_Geometry(Widget widget = nullptr, XtPointer client_data = nullptr, XtPointer call_data = nullptr);
// The rows of the geometry window (empty before it exists).
std::vector<Widget> geometry_rows();

// Composition of the geometry text from the rows: 0 with the text, else the message number
// (243, 244 or 245) with its message. The ids seen are kept as a set; at most the first 1,000
// missing ids are listed, followed by "..." when there are more.
int compose_geometry(const std::vector<std::string>& rows, std::string& text, std::string& message);
// Composition of the resources text from the rows (configured name, value): 0 with the text,
// else the message number (266, 269, 270 or 304) with its message. cpus_positive is the cluster's
// consumable-CPU flag.
int compose_resources(const std::vector<std::pair<std::string, std::string>>& rows, bool cpus_positive,
                      std::string& text, std::string& message);
// Empties the resources rows. Reads a resources statement ("Name(value) ...") into the rows: 0,
// or -1 at the first fault (logged, 4076-191, -200, -184, -185, -121, -186, -187); a resource the
// builder does not have is logged (4076-188) and skipped.
void clear_Resources_array();
int build_restore_resources(const char* text);

// The class choices: the class names of "qmclass -l" output lines (a line of ten "=" is followed
// by the line holding the name from its 23rd character).
std::vector<std::string> class_names_of(char** lines);
void Build_Class_Choices(Widget button, XtPointer client_data, XtPointer call_data);
void class_selected_cb(Widget box, XtPointer client_data, XtPointer call_data);
void class_details_cb(Widget box, XtPointer client_data, XtPointer call_data);
// "qmclass -l <class> 2>&1" captured (the class as one shell word); free with free_strings.
char** cmdClassDetails(const char* class_name);
// The class box last opened (null before).
extern Widget class_choices_box;

// --- The network window (BuilderNetwork.cpp) ---------------------------------------------------------
extern Widget network_window;
// The MPI and DEXI protocol forms (null until the network window exists).
extern Widget mpi, dexi;
// Set by the reader when a restored requirement names an adapter (not one awaiting conversion):
// no protocol may be switched on while it is.
extern int found_adapter;
extern BuildField NetMpiRadioButtons[], NetMpiInput[], NetDexiRadioButtons[], NetDexiInput[];
void Build_Network(Widget widget, XtPointer client_data, XtPointer call_data);
Widget bldCreate_Protocol(Widget frame, const char* protocol, BuildField* radio, BuildField* input, int help);
void sensitize_protocol(Widget form, const char* protocol, int on);
void clear_protocol(Widget form, const char* protocol);
void bldProtocol_cb(Widget toggle, XtPointer protocol, XtPointer call_data);
void bldMPI_DEXI_cb(Widget toggle, XtPointer client_data, XtPointer call_data);
// Commits one protocol's adapter or network type: 0, or 1 (dialogue 228) without one.
int set_get_net(Widget form, const char* protocol);
// Reads one network statement ("type,usage,mode,level,instances=n"; a fifth option is not read)
// into the MPI (0) or DEXI (1) block, and into the form while showing.
void build_set_network(Widget form, int protocol, const char* value, const char* path, int showing);
// The network half of the builder's commit (the number of failed statements), of is_net_set, of
// Builder_Clear and of Set_Fields.
int network_commit();
int network_selected();
void network_clear();
void network_show_step();

// --- Cluster windows, multi-chip-module options, vzt_user conversion (BuilderCluster.cpp) ----------
extern Widget cluster_in_window, cluster_out_window, cluster_select_window, mcm_window, vzt_user_box;
extern BuildField MCMOptsRadioButtons[];
// The "More" buttons of the cluster file rows: the main row is committed first, then the window
// (rows "l<n>" and "r<n>"; row 0 holds the labels) shows the step's files.
void Build_Cluster_Input(Widget widget, XtPointer client_data, XtPointer call_data);
void Build_Cluster_Output(Widget widget, XtPointer client_data, XtPointer call_data);
void Build_Add_ClusterIn(Widget widget, XtPointer client_data, XtPointer call_data);
void Build_Add_ClusterOut(Widget widget, XtPointer client_data, XtPointer call_data);
// Close: the rows become the step's list ("local,remote"); a row with one name only gives 4076-128.
void Build_Save_ClusterIn(Widget widget, XtPointer client_data, XtPointer call_data);
void Build_Save_ClusterOut(Widget widget, XtPointer client_data, XtPointer call_data);
void build_add_cluster_row(int n, Widget left, Widget right);
void build_set_cluster_file(Widget window, int index, const char* text);
void clear_cluster_files(Widget window, int rows);
void cluster_files_clear();
// The cluster selection "launch" over parent (exclusive grab): OK passes the checked clusters,
// each followed by a blank, or "any" alone, to ok.
Widget bldClusterSelect(Widget parent, void (*ok)(const char* list));
void bld_cluster_select_cb(const char* list);
// The builder's Tools "Set Cluster".
void BuildCluster(Widget widget, XtPointer client_data, XtPointer call_data);
// The Submit button's label for the cluster list.
void bldJobSubmitCluster(const char* list);
void Build_MCMopts(Widget widget, XtPointer client_data, XtPointer call_data);
void sensitize_MCMbtn(int on);
void set_mcm_mem_toggles(int value);
void set_mcm_sni_toggles(int value);
void set_mcm_alloc_toggles(int value);
// The reader's question for a vzt_user adapter requirement, and its OK.
void build_confirm_vzt_user();
void adapt2net_cb(Widget box, XtPointer client_data, XtPointer call_data);

// The builder's hooks: the sub-window rows shown from the current step, committed, and cleared.
void subwindows_show_step();
// The sub-window half of set_toggles: node model (with its sensitivity), blocking, MCM entries.
void subwindows_set_toggles();
// The commit returns the number of failed network statements.
int subwindows_commit();
void subwindows_clear();
// The "No Choices" labels of the feature and pool buttons when none is configured.
void subwindows_label_choices();
// The text of a Nodes window row ("Min", "Max", "Blocking", "TotalTasks"); empty before it exists.
std::string nodes_row_text(const char* row);
// The Nodes window's rows on every opening of the builder, by the scheduler type.
void subwindows_builder_opened(const char* scheduler_type);
// Raises a built sub-window by its shell name ("nodes", "ckpt", "orbis", "requirements", ...).
void subwindow_raise(const char* name);

#endif
