-- The registrar benchmark's port and users on top of the end-to-end fixture: port :vaddr on
-- loopback UDP :udp with the registrar on and digest credentials asked, users 100000 ..
-- 100000 + :count - 1 on it, each with the password "e2e-secret" (realm 0, "ZrLibRealm").
-- The port's row comes last, so that the port loads with its users already in place.
-- Beside them the proxy's tables on the same database: its version table and its subscriber table
-- with the same HA1 values (its contact table, location, comes from its own schema file).
begin;
create temporary table bench_users as
  select (100000 + g)::text as num from generate_series(0, :count - 1) g;
insert into PS_VIRT_ADDR (VirtAddr, Name, PhysAddr, StackId) values (:vaddr, 'sipreg', -1, 13);
insert into NET_INTERFACE_BIND (ObjectType, ObjectId, AddrTypeId)
  select 1114112, :vaddr, Id from NET_INTERFACE_ADDR_TYPE where Name = 'e2e loopback';
insert into MEDIA_RTP_PORT (VirtAddr, ProfileId) select :vaddr, Id from MEDIA_RTP_PROFILE where Name = 'e2e';
insert into SIP_STACK_USERS (Type, Port, UserInfo) select 0, :vaddr, num from bench_users;
insert into SEC_USERS (Login, Owner_Type, Owner_Id)
  select UserInfo, 1114112, Id from SIP_STACK_USERS where Port = :vaddr and Type = 0;
insert into SEC_USERS_DIGEST_HASH (UserId, RealmId, Hash, Sha_256)
  select s.Id, 0, md5(s.Login || ':ZrLibRealm:e2e-secret'),
         encode(sha256((s.Login || ':ZrLibRealm:e2e-secret')::bytea), 'hex')
  from SEC_USERS s join SIP_STACK_USERS u on u.Id = s.Owner_Id
  where s.Owner_Type = 1114112 and u.Port = :vaddr;

create table version (
  id serial primary key not null,
  table_name varchar(32) not null,
  table_version integer default 0 not null,
  constraint version_table_name_idx unique (table_name));
insert into version (table_name, table_version) values ('version', 1), ('kam_subscriber', 7);
-- The proxy's own subscriber table (its schema's columns and keys), filled with the HA1 values of
-- SEC_USERS_DIGEST_HASH: its one lookup a registration is then the indexed read it makes in service.
create table kam_subscriber (
  id serial primary key not null,
  username varchar(64) default '' not null,
  domain varchar(64) default '' not null,
  password varchar(64) default '' not null,
  ha1 varchar(128) default '' not null,
  ha1b varchar(128) default '' not null,
  constraint kam_subscriber_account_idx unique (username, domain));
create index kam_subscriber_username_idx on kam_subscriber (username);
insert into kam_subscriber (username, ha1)
  select s.Login, h.Hash
  from SEC_USERS s join SEC_USERS_DIGEST_HASH h on h.UserId = s.Id and h.RealmId = 0
  join SIP_STACK_USERS u on u.Id = s.Owner_Id
  where s.Owner_Type = 1114112 and u.Port = :vaddr;
commit;
